#include "terminal/terminal_run.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc_stat.hpp"
#include "support/recording_relay.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tolvaranix::testing::write_text;

// Allow-listed names that are shell scripts of the test, first on PATH.
class TerminalRunTest : public ::testing::Test {
protected:
    TerminalRunTest() {
        fs::create_directories(bin);
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }
    ~TerminalRunTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void script(const std::string& name, const std::string& body) {
        write_text(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    // Runs one request and answers every envelope sent, in order.
    std::vector<json> run(json payload, std::optional<std::string> request_id = "req-1") {
        auto recording = tolvaranix::testing::make_recording_sink();
        run_terminal_command(records::WsEnvelope{"terminal.exec", std::move(payload), std::move(request_id)},
                             recording.sink, fast);
        return recording.writer->envelopes();
    }

    static json output(const std::string& data, const std::string& stream = "stdout") {
        return json{{"data", data}, {"stream", stream}};
    }
    static std::vector<json> payloads(const std::vector<json>& envelopes) {
        std::vector<json> out;
        for (const auto& e : envelopes) out.push_back(json{{e["type"].get<std::string>(), e["payload"]}});
        return out;
    }

    static bool gone_or_zombie(pid_t pid) {
        for (int i = 0; i < 200; ++i) {
            std::string stat;
            std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
            if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static pid_t pid_in(const fs::path& file) {
        std::ifstream in(file);
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    tolvaranix::testing::TempDir tmp;
    fs::path root = fs::absolute(tmp.path());
    fs::path bin = root / "bin";
    // One "second" of timeoutSecs lasts 200 ms here.
    TerminalTimings fast{std::chrono::milliseconds(200)};

private:
    std::string saved_path_;
};

TEST_F(TerminalRunTest, PolicyTable) {
    write_text(root / "fichier.txt", "x");
    struct Case {
        json payload;
        std::string expected;  // "" when the run may start
    };
    const std::string not_allowed = " non autorisée — seuls les binaires allowlistés sont acceptés";
    const std::vector<Case> cases = {
        {json::object(), "Programme requis"},
        {{{"program", 5}}, "Programme requis"},
        {{{"program", "  \t "}}, "Programme requis"},
        {{{"program", "  git "}}, ""},
        {{{"program", "PYTHON.EXE"}}, ""},
        {{{"program", "NpX.Cmd"}}, ""},
        {{{"program", "echo.bat.bat"}}, "Commande « echo.bat »" + not_allowed},
        {{{"program", "/usr/bin/git"}}, "Chemin absolu interdit — utilisez un binaire de la liste blanche"},
        {{{"program", "bin\\git"}}, "Chemin absolu interdit — utilisez un binaire de la liste blanche"},
        {{{"program", "C:git"}}, "Commande « c:git »" + not_allowed},
        {{{"program", "cmd"}}, "Commande « cmd »" + not_allowed},
        {{{"program", "Bash.EXE"}}, "Commande « bash »" + not_allowed},
        {{{"program", ".exe"}}, "Commande «  »" + not_allowed},
        {{{"program", "git;ls"}}, "Caractères interdits dans le programme"},
        {{{"program", std::string("git\0", 4)}}, "Caractères interdits dans le programme"},
        {{{"program", "git"}, {"args", {"log", "a|b"}}}, "Caractères interdits dans les arguments"},
        {{{"program", "git"}, {"args", {"x", "a\nb"}}}, "Caractères interdits dans les arguments"},
        {{{"program", "git"}, {"args", {"<>$%^()'\"", 3, true}}}, ""},
        {{{"program", "git"}, {"cwd", ""}}, "Le répertoire de travail doit être un chemin absolu"},
        {{{"program", "git"}, {"cwd", "relatif/dossier"}}, "Le répertoire de travail doit être un chemin absolu"},
        {{{"program", "git"}, {"cwd", (root / "absent").string()}}, "Le répertoire de travail n'existe pas"},
        {{{"program", "git"}, {"cwd", (root / "fichier.txt").string()}}, "Le répertoire de travail n'existe pas"},
        {{{"program", "git"}, {"cwd", root.string()}}, ""},  // outside every linked source: accepted
    };
    for (const auto& c : cases) {
        const auto status = validate_program_run(read_program_run_request(c.payload));
        EXPECT_EQ(status ? std::string() : status.error().text(), c.expected) << c.payload.dump();
    }

    EXPECT_EQ(read_program_run_request({{"program", "git"}}).timeout_secs, 120u);
    const std::vector<std::pair<json, std::uint64_t>> timeouts = {
        {json(0), 1},    {json(45), 45},    {json(600), 600},  {json(601), 600},      {json(100000), 600},
        {json(-1), 120}, {json(30.0), 120}, {json("30"), 120}, {json(nullptr), 120},
    };
    for (const auto& [value, secs] : timeouts)
        EXPECT_EQ(read_program_run_request({{"program", "git"}, {"timeoutSecs", value}}).timeout_secs, secs)
            << value.dump();
    const auto read = read_program_run_request({{"program", " rg "}, {"args", {"a", 1, false, "b"}}});
    EXPECT_EQ(read.program, "rg");
    EXPECT_EQ(read.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_program_run_request(json::array({"git"})).program, "");

    // A refused request sends one error and starts nothing; without a requestId the replies carry null.
    const auto refused = run({{"program", "cmd"}}, std::nullopt);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], json::parse(R"({"type":"terminal.error","payload":{"message":"Commande « cmd »)" +
                                      not_allowed + R"("},"requestId":null})"));
}

TEST_F(TerminalRunTest, LinesLeaveInOrderAndTheFinalMessageComesLast) {
    script("node", "printf 'un\\r\\n\\n'; echo erreur >&2; i=0; while [ $i -lt 300 ]; do echo \"l$i\"; i=$((i+1)); done; "
                   "echo \"$PWD|$1|$2\"; printf 'deux'; exit 3\n");
    auto recording = tolvaranix::testing::make_recording_sink();
    run_terminal_command({"terminal.exec", {{"program", "node"}, {"args", {"a b", "$HOME"}}, {"cwd", root.string()}}, "req-1"},
                         recording.sink, fast);
    const auto sent = recording.writer->envelopes();
    ASSERT_FALSE(sent.empty());
    for (const auto& e : sent) EXPECT_EQ(e["requestId"], "req-1");
    EXPECT_EQ(payloads({sent.back()}).front(), json({{"terminal.done", {{"exitCode", 3}}}}));

    std::vector<json> out, err;
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        ASSERT_EQ(sent[i]["type"], "terminal.output");
        (sent[i]["payload"]["stream"] == "stderr" ? err : out).push_back(sent[i]["payload"]["data"]);
    }
    ASSERT_EQ(out.size(), 2u + 300u + 2u);
    EXPECT_EQ(out[0], "un");  // the carriage return goes with the line feed
    EXPECT_EQ(out[1], "");
    for (int i = 0; i < 300; ++i) EXPECT_EQ(out[2 + i], "l" + std::to_string(i));
    EXPECT_EQ(out[302], root.string() + "|a b|$HOME");  // passed as written, nothing expanded
    EXPECT_EQ(out[303], "deux");                         // a last line without a line feed
    EXPECT_EQ(err, std::vector<json>{"erreur"});
    EXPECT_EQ(recording.writer->frames().front(),
              R"({"type":"terminal.output","payload":{"data":"un","stream":"stdout"},"requestId":"req-1"})");
}

TEST_F(TerminalRunTest, ALineThatIsNotUtf8NeverStopsTheCommand) {
    // A Latin-1 name among many (git add -v in an old tree): the line leaves
    // with its bad byte replaced, the command writes its 1 000 lines after it
    // and its last file, and ends by itself with its own code.
    const auto last = root / "dernier";
    struct Case {
        std::string label;
        std::string bad;       // where the bad line goes: ">&1" or ">&2"
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"stdout", ">&1", "Sortie non UTF-8 (stdout) : les octets invalides ont été remplacés par « \uFFFD »"},
        // The last line, on stdout, has its bad byte too.
        {"stderr", ">&2",
         "Sortie non UTF-8 (stdout et stderr) : les octets invalides ont été remplacés par « \uFFFD »"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(last);
        script("git", "printf 'avant\\n'; printf 'caf\\351 \\377\\376 fin\\n' " + c.bad +
                          "; i=0; while [ $i -lt 1000 ]; do echo \"l$i\"; i=$((i+1)); done; printf 'sans fin\\351'; "
                          "echo fait > '" + last.string() + "'; exit 7\n");
        const auto sent = run({{"program", "git"}, {"timeoutSecs", 300}});
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(payloads({sent.back()}).front(),
                  json({{"terminal.done", {{"exitCode", 7}, {"warning", c.warning}}}}));
        EXPECT_TRUE(fs::exists(last));
        std::vector<json> out, err;
        for (std::size_t i = 0; i + 1 < sent.size(); ++i)
            (sent[i]["payload"]["stream"] == "stderr" ? err : out).push_back(sent[i]["payload"]["data"]);
        std::vector<json> bad_stream = {"caf\uFFFD \uFFFD\uFFFD fin"};
        if (c.bad == ">&2") {
            EXPECT_EQ(err, bad_stream);
        } else {
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ(out[1], bad_stream[0]);
            out.erase(out.begin() + 1);
        }
        ASSERT_EQ(out.size(), 1u + 1000u + 1u);
        EXPECT_EQ(out[0], "avant");
        for (int i = 0; i < 1000; ++i) EXPECT_EQ(out[1 + i], "l" + std::to_string(i));
        EXPECT_EQ(out[1001], "sans fin\uFFFD");
    }
    // Clean output says nothing more than its code.
    script("git", "echo propre; exit 0\n");
    EXPECT_EQ(payloads(run({{"program", "git"}})),
              (std::vector<json>{{{"terminal.output", output("propre")}}, {{"terminal.done", {{"exitCode", 0}}}}}));
}

// git's stand-in: it takes its lock and removes it when told to stop, as git
// does on SIGTERM; the stubborn one ignores SIGTERM.
TEST_F(TerminalRunTest, ATimeLimitSendsSigtermFirstSoTheCommandCleansUp) {
    const auto lock = root / "index.lock";
    fast.stop_grace = std::chrono::milliseconds(1500);
    script("git", "echo $$ > '" + (root / "pid").string() + "'; : > '" + lock.string() + "'; trap 'rm -f \"" +
                      lock.string() + "\"; exit 143' TERM; echo verrou; while :; do sleep 0.1; done\n");
    // 3 s: wide room for the lock and the first line on a loaded machine.
    EXPECT_EQ(payloads(run({{"program", "git"}, {"timeoutSecs", 15}})),
              (std::vector<json>{{{"terminal.output", output("verrou")}},
                                 {{"terminal.error",
                                   {{"message", "Commande expirée après 15 s (timeout) : arrêtée par SIGTERM"}}}}}));
    EXPECT_FALSE(fs::exists(lock)) << "le verrou de git est resté";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid_in(root / "pid"))));

    script("git", "echo $$ > '" + (root / "pid").string() + "'; trap '' TERM; echo sourd; exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(payloads(run({{"program", "git"}, {"timeoutSecs", 15}})),
              (std::vector<json>{{{"terminal.output", output("sourd")}},
                                 {{"terminal.error",
                                   {{"message", "Commande expirée après 15 s (timeout) : arrêtée par SIGKILL, "
                                                "SIGTERM restée sans effet"}}}}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15 * fast.second + fast.stop_grace);
    const pid_t pid = pid_in(root / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

// A run whose relay session is still going, on a connection the test ends.
struct SessionRun {
    std::shared_ptr<tolvaranix::testing::EndingRelayWriter> writer =
        std::make_shared<tolvaranix::testing::EndingRelayWriter>();
    std::future<void> done;

    SessionRun(json payload, const TerminalTimings& timings) {
        done = std::async(std::launch::async, [payload = std::move(payload), sink = relay::RelaySink(writer), timings] {
            run_terminal_command({"terminal.exec", payload, "req-s"}, sink, timings);
        });
    }
    // Until a line holding `text` was sent; false after a loaded machine's wait.
    bool wait_for_line(std::string_view text) const {
        for (int i = 0; i < 3000; ++i) {
            for (const auto& f : writer->frames())
                if (f.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Ends a group the run under test may have left behind, so a failing test
// still ends in seconds.
struct GroupGuard {
    fs::path pid_file;
    ~GroupGuard() {
        pid_t pid = 0;
        std::ifstream(pid_file) >> pid;
        if (pid > 0 && tolvaranix::testing::group_alive(pid)) ::kill(-pid, SIGKILL);
    }
};

// The session that asked for a run ends (its connection dropped, the relay
// stopped, the PC unpaired): the run's whole group is told to stop, nothing
// more is sent, and the host's log says so.
TEST_F(TerminalRunTest, ARunEndsWithTheSessionThatAskedForIt) {
    script("npm", "echo $$ > pid; sleep 600 & echo $! > enfant; trap 'echo reçu > term; exit 143' TERM; "
                  "echo installe; while :; do sleep 0.1; done\n");
    // 600 "seconds" of 200 ms: far beyond the test.
    SessionRun run({{"program", "npm"}, {"cwd", root.string()}, {"timeoutSecs", 600}}, fast);
    GroupGuard guard{root / "pid"};  // before the run is waited for
    ASSERT_TRUE(run.wait_for_line("installe"));
    ::testing::internal::CaptureStderr();
    const auto ended = std::chrono::steady_clock::now();
    run.writer->end();
    const bool stopped = run.done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped) << "la commande continue après la fin de sa session";
    EXPECT_LT(std::chrono::steady_clock::now() - ended, fast.stop_grace + std::chrono::seconds(5));
    const pid_t pid = pid_in(root / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(tolvaranix::testing::group_alive(pid));
    EXPECT_TRUE(gone_or_zombie(pid_in(root / "enfant")));
    std::string term;
    std::getline(std::ifstream(root / "term"), term);
    EXPECT_EQ(term, "reçu");  // SIGTERM first
    EXPECT_NE(log.find("Commande « npm » arrêtée par SIGTERM : la session relais qui l'a demandée est terminée\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(run.writer->frames().size(), 1u);
}

// "npm install" takes its folder and, told to stop, takes its time to put it
// back; a run sent beside it in the same folder (by the same name or another
// one) is refused, one in another folder runs, and one sent again once its
// session ended waits for its end.
TEST_F(TerminalRunTest, ASecondRunInTheSameFolderNeverRunsBesideTheFirst) {
    const auto folder = root / "projet";
    const auto other = root / "autre";
    fs::create_directories(folder);
    fs::create_directories(other);
    fs::create_directory_symlink(folder, root / "lien");
    const std::string beside = "if [ -e modules.lock ]; then echo 'côte à côte'; exit 9; fi; ";
    script("npm", beside + ": > modules.lock; echo $$ > pid; trap 'sleep 0.5; rm -f modules.lock; exit 143' TERM; "
                           "echo installe; while :; do sleep 0.1; done\n");
    script("npx", beside + "echo seul; exit 0\n");
    SessionRun first({{"program", "npm"}, {"cwd", folder.string()}, {"timeoutSecs", 600}}, fast);
    GroupGuard guard{folder / "pid"};  // before the run is waited for
    ASSERT_TRUE(first.wait_for_line("installe"));

    const json refused = {{"terminal.error",
                           {{"message", "Une commande est déjà en cours dans ce dossier : attendez sa fin avant "
                                        "d'en lancer une autre"}}}};
    for (const auto& name : {folder, root / "lien"}) {
        SCOPED_TRACE(name.string());
        EXPECT_EQ(payloads(run({{"program", "npx"}, {"cwd", name.string()}})), std::vector<json>{refused});
    }
    EXPECT_EQ(payloads(run({{"program", "npx"}, {"cwd", other.string()}})),
              (std::vector<json>{{{"terminal.output", output("seul")}}, {{"terminal.done", {{"exitCode", 0}}}}}));

    // The session is cut and the client sends it again at once.
    first.writer->end();
    EXPECT_EQ(payloads(run({{"program", "npx"}, {"cwd", folder.string()}})),
              (std::vector<json>{{{"terminal.output", output("seul")}}, {{"terminal.done", {{"exitCode", 0}}}}}));
    ASSERT_EQ(first.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(fs::exists(folder / "modules.lock"));
}

TEST_F(TerminalRunTest, ARunPastItsLimitIsKilledAndReaped) {
    script("python", "echo $$ > '" + (root / "pid").string() + "'; echo avant; exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    // 3 s: wide room for the script's first line on a loaded machine.
    const auto sent = payloads(run({{"program", "python"}, {"timeoutSecs", 15}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15 * fast.second + std::chrono::seconds(5));
    EXPECT_EQ(sent, (std::vector<json>{{{"terminal.output", output("avant")}},
                                       {{"terminal.error",
                                         {{"message", "Commande expirée après 15 s (timeout) : arrêtée par SIGTERM"}}}}}));
    // Reaped, not left as a zombie: the process is gone at once.
    const pid_t pid = pid_in(root / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(TerminalRunTest, AChildThatOutlivesTheProgramIsKilledWithIt) {
    // The program exits at once; what it started keeps its output open.
    script("npm", "sleep 30 & echo $! > '" + (root / "pid").string() + "'; echo lancé; exit 0\n");
    const auto sent = payloads(run({{"program", "npm"}, {"timeoutSecs", 5}}));
    EXPECT_EQ(sent, (std::vector<json>{{{"terminal.output", output("lancé")}},
                                       {{"terminal.error",
                                         {{"message", "Commande expirée après 5 s (timeout) : arrêtée par SIGTERM"}}}}}));
    const pid_t pid = pid_in(root / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_or_zombie(pid));
    ::kill(pid, SIGKILL);  // never leave it behind should the check fail
}

TEST_F(TerminalRunTest, LaunchFailuresAndSignalsAreReported) {
    // "where" is allowed but nothing of that name is on PATH here.
    ::setenv("PATH", bin.string().c_str(), 1);
    const auto missing = payloads(run({{"program", "where"}}));
    ASSERT_EQ(missing.size(), 1u);
    const std::string message = missing[0]["terminal.error"]["message"];
    EXPECT_TRUE(message.starts_with("Impossible de lancer « where » : ")) << message;

    script("cargo", "kill -TERM $$\n");
    EXPECT_EQ(payloads(run({{"program", "cargo"}})), (std::vector<json>{{{"terminal.done", {{"exitCode", 143}}}}}));
}

TEST_F(TerminalRunTest, PiecesNeverEndInsideACharacter) {
    // A line without a line feed past 64 KiB, one character placed at every
    // offset across the 64 KiB mark. The fast writer fills the pipe at once
    // (8 KiB reads: exactly 64 KiB pending); the slow one gives the bytes
    // before the mark, then the character's bytes one by one.
    constexpr std::size_t mark = 64 * 1024;
    const std::vector<std::string> characters = {"a", "é", "€", "\U0001F600"};
    for (const std::string& character : characters) {
        for (std::size_t before = 0; before <= character.size(); ++before) {
            std::string rest;
            for (int i = 0; i < 40000; ++i) rest += character;
            const std::string line = std::string(mark - before, 'x') + rest;
            write_text(root / "head", line.substr(0, mark - before));
            std::string slow = "cat '" + (root / "head").string() + "'; sleep 0.05; ";
            for (std::size_t b = 0; b < character.size(); ++b) {
                const fs::path part = root / ("byte" + std::to_string(b));
                write_text(part, character.substr(b, 1));
                slow += "cat '" + part.string() + "'; sleep 0.02; ";
            }
            write_text(root / "tail", rest.substr(character.size()) + "\nfin\n");
            write_text(root / "all", line + "\nfin\n");
            for (const auto& [writer, body] : std::vector<std::pair<std::string, std::string>>{
                     {"rapide", "cat '" + (root / "all").string() + "'\n"},
                     {"lent", slow + "cat '" + (root / "tail").string() + "'\n"}}) {
                SCOPED_TRACE(writer + " U+" + character + " with " + std::to_string(before) + " byte(s) before the mark");
                script("node", body);
                const auto sent = run({{"program", "node"}});
                ASSERT_GE(sent.size(), 3u);
                EXPECT_EQ(payloads({sent.back()}).front(), json({{"terminal.done", {{"exitCode", 0}}}}));
                std::string joined;
                for (std::size_t i = 0; i + 2 < sent.size(); ++i) {
                    ASSERT_EQ(sent[i]["payload"]["stream"], "stdout");
                    const auto& data = sent[i]["payload"]["data"].get_ref<const std::string&>();
                    EXPECT_LE(data.size(), mark);
                    joined += data;
                }
                EXPECT_EQ(sent[sent.size() - 2]["payload"]["data"], "fin");
                EXPECT_TRUE(joined == line) << joined.size() << " bytes of " << line.size();
            }
        }
    }
}

// A relay that takes its time over each frame and keeps only counts.
class SlowCountingWriter final : public relay::RelayWriter {
public:
    explicit SlowCountingWriter(std::chrono::microseconds per_frame) : per_frame_(per_frame) {}
    Status write_text(std::string_view frame) override {
        std::this_thread::sleep_for(per_frame_);
        const json envelope = json::parse(frame);
        std::lock_guard lock(mutex_);
        if (envelope["type"] == "terminal.output") {
            ++lines_;
            const std::size_t size = envelope["payload"]["data"].get_ref<const std::string&>().size();
            data_bytes_ += size;
            largest_ = std::max(largest_, size);
        } else {
            final_ = envelope;
            final_after_ = lines_;
        }
        return {};
    }
    std::size_t lines() const { std::lock_guard lock(mutex_); return lines_; }
    std::size_t data_bytes() const { std::lock_guard lock(mutex_); return data_bytes_; }
    std::size_t largest() const { std::lock_guard lock(mutex_); return largest_; }
    json final_message() const { std::lock_guard lock(mutex_); return final_; }
    std::size_t lines_before_final() const { std::lock_guard lock(mutex_); return final_after_; }

private:
    const std::chrono::microseconds per_frame_;
    mutable std::mutex mutex_;
    std::size_t lines_ = 0, data_bytes_ = 0, largest_ = 0, final_after_ = 0;
    json final_;
};

TEST_F(TerminalRunTest, AnEndlessLineLeavesInPiecesAndNeverPilesUp) {
    // 1 MiB blocks without any line feed, each counted once written whole;
    // the count is put in place by a rename, so the kill at the limit never
    // leaves it empty.
    const auto count = root / "count";
    script("node", "i=0; while :; do head -c 1048576 /dev/zero | tr '\\0' x || exit 0; i=$((i+1)); echo $i > '" +
                       count.string() + ".part' && mv '" + count.string() + ".part' '" + count.string() + "'; done\n");
    auto writer = std::make_shared<SlowCountingWriter>(std::chrono::microseconds(500));
    const auto started = std::chrono::steady_clock::now();
    // 10 "seconds" of 200 ms: a 2 s limit.
    run_terminal_command({"terminal.exec", {{"program", "node"}, {"timeoutSecs", 10}}, "req-1"},
                         relay::RelaySink(writer), fast);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * fast.second + std::chrono::seconds(2));
    EXPECT_TRUE(writer->final_message()["payload"]["message"].get<std::string>().starts_with(
        "Commande expirée après 10 s (timeout) : arrêtée par "))
        << writer->final_message().dump();
    EXPECT_EQ(writer->lines_before_final(), writer->lines());

    // Sent in pieces while the line went on, none past 64 KiB.
    EXPECT_GE(writer->lines(), 2u);
    EXPECT_LE(writer->largest(), std::size_t{64} * 1024);
    // What the child wrote and was not sent stays within the queue, the pipe and one piece.
    std::size_t blocks = 0;
    std::ifstream(count) >> blocks;
    const std::size_t written = blocks << 20;
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, writer->data_bytes() + (std::size_t{4} << 20)) << writer->data_bytes() << " bytes sent";
}

TEST_F(TerminalRunTest, AFloodOfLinesEndsWithinItsLimit) {
    // Far more lines than the relay can take before the limit.
    script("npx", "exec yes 'une ligne de sortie'\n");
    auto writer = std::make_shared<SlowCountingWriter>(std::chrono::microseconds(200));
    const auto started = std::chrono::steady_clock::now();
    run_terminal_command({"terminal.exec", {{"program", "npx"}, {"timeoutSecs", 10}}, "req-1"},
                         relay::RelaySink(writer), fast);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 10 * fast.second + std::chrono::seconds(2));
    EXPECT_GE(took, 10 * fast.second);
    EXPECT_TRUE(writer->final_message()["payload"]["message"].get<std::string>().starts_with(
        "Commande expirée après 10 s (timeout) : arrêtée par "))
        << writer->final_message().dump();
    EXPECT_GT(writer->lines(), 0u);
    // Nothing is sent after the final message.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(writer->lines_before_final(), writer->lines());
}

}  // namespace
}  // namespace tolvaranix::terminal
