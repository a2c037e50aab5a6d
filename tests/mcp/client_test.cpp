/*
 * Exercises McpClient against scripted server processes that talk JSON lines over pipes. Each test
 * writes a script through server(), lets list_tools or call_tool start the process and shake
 * hands, then looks at the reply, at the lines the server logged and at the process itself. A
 * session is kept and reused by later calls; a failed request, retain_only or an exit ends it, and
 * the next call starts a new process. Many tests therefore compare process ids before and after,
 * and give each case a server id of its own.
 */
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mcp/client.hpp"
#include "mcp_fixture.hpp"

namespace tolvaranix::mcp::testing {
namespace {

using nlohmann::json;

class McpClientTest : public McpFixture {};

TEST_F(McpClientTest, InitializeIsByteExactAndIdsComeFromOneCounter) {
    McpClient client(fast);
    auto a = server("a");
    auto b = server("b");
    // The order matters: "a" takes ids 1 and 2 for its handshake and listing, "b" takes 3 and 4,
    // and the later call to "a" gets 5. The notification carries no id and uses none up.
    ASSERT_TRUE(client.list_tools(a).has_value());
    ASSERT_TRUE(client.list_tools(b).has_value());
    auto la = received("a");
    ASSERT_EQ(la.size(), 3u);
    EXPECT_EQ(la[0],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"tolvaranix-host","version":"0.2.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(la[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(la[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    auto lb = received("b");
    ASSERT_EQ(lb.size(), 3u);
    EXPECT_EQ(lb[0],
              R"({"id":3,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"tolvaranix-host","version":"0.2.0"},"protocolVersion":"2024-11-05"}})");
    auto called = client.call_tool(a, "echo", json{{"x", 1}});
    ASSERT_TRUE(called.has_value()) << called.error();
    // No second initialize stands before this line, as the session opened by list_tools is reused.
    EXPECT_EQ(received("a").back(),
              R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"x":1},"name":"echo"}})");
    EXPECT_EQ((*called)["content"][0]["text"], R"({"x":1})");
}

TEST_F(McpClientTest, SkipsBlankLinesNotificationsAndOtherIdsBeforeTheAnswer) {
    McpClient client(fast);
    json tools = json::array({{{"name", "t1"}}, {{"name", "t2"}}});
    // The server fills in the id of the current call where the script gives none. The two entries
    // with a method and no id thus carry the awaited id, and are skipped because a message with a
    // method is a request, not an answer, even when it also has a result.
    auto c = server("skip", json::parse(R"({"methods": {"tools/list": [
        {"raw": ""},
        {"raw": "   \r"},
        {"raw": "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}"},
        {"answer": {"id": 999, "result": {"tools": []}}},
        {"answer": {"id": 1, "method": "ping"}},
        {"answer": {"method": "ping"}},
        {"answer": {"method": "sampling/createMessage", "result": {"tools": []}}},
        {"answer": {"result": {"tools": [{"name": "t1"}, {"name": "t2"}]}}, "crlf": true}]}})"));
    auto got = client.list_tools(c);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(json(*got), tools);
}

struct AnswerCase {
    const char* label;
    // The actions the server plays in order when the tool is called.
    json actions;
    std::optional<json> result;  // none: the call fails
    std::string error;           // the failure text, or its start with a trailing "*"
};

TEST_F(McpClientTest, AnswerShapes) {
    const std::vector<AnswerCase> cases = {
        {"neither error nor result", {{{"answer", json::object()}}}, json(), ""},
        {"error without message", {{{"answer", {{"error", {{"code", 1}}}}}}}, std::nullopt, "Erreur MCP"},
        {"error null", {{{"answer", {{"error", nullptr}, {"result", 1}}}}}, std::nullopt, "Erreur MCP"},
        {"error empty message", {{{"answer", {{"error", {{"message", ""}}}}}}}, std::nullopt, ""},
        {"error message", {{{"answer", {{"error", {{"message", "boum"}}}}}}}, std::nullopt, "boum"},
        {"log line on stdout", {{{"raw", "démarrage du serveur"}}}, std::nullopt, "JSON MCP invalide : *"},
        {"crash mid-answer", {{{"partial", R"({"id":)"}}, {{"exit", 1}}}, std::nullopt, "JSON MCP invalide : *"},
        {"crash before answering", {{{"exit", 3}}}, std::nullopt, "Serveur MCP terminé de façon inattendue"},
        {"invalid UTF-8", {{{"rawBytes", {0x22, 0xff, 0x22}}}}, std::nullopt, "Lecture MCP échouée : *"},
    };
    McpClient client(fast);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh id gives each case its own process, script and log, so a session dropped by one
        // case can't affect the next.
        auto cfg = server("shape" + std::to_string(n++), {{"calls", {{"t", c.actions}}}});
        // An "error" key decides the outcome even when it is null or stands beside a result, and
        // an empty message is passed on as it is. With neither key the call succeeds with null.
        // Half a line before an exit is parsed as if it were complete, hence a JSON error, whereas
        // an exit without output is reported as an unexpected end.
        auto got = client.call_tool(cfg, "t", json::object());
        if (c.result) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.result);
            EXPECT_GT(server_pid(cfg.id), 0);
        } else {
            ASSERT_FALSE(got.has_value());
            if (c.error.ends_with('*')) {
                EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 1))) << got.error();
            } else {
                EXPECT_EQ(got.error(), c.error);
            }
            EXPECT_TRUE(server_ended(cfg.id));  // a failed request drops the session
        }
    }
}

// Whatever comes before the answer and is not an object with the call's own
// id is skipped: the call gets the answer that follows, and the next call
// its own.
TEST_F(McpClientTest, AStrayValueIsNeverTheAnswer) {
    const std::vector<std::pair<const char*, json>> strays = {
        {"bare number", {{"raw", "42"}}},
        {"bare null", {{"raw", "null"}}},
        {"bare text", {{"raw", "\"prêt\""}}},
        {"array", {{"raw", R"([{"id":1,"result":"tableau"}])"}}},
        {"no id", {{"answer", {{"id", "drop"}, {"result", "sans id"}}}}},
        {"null id", {{"answer", {{"id", nullptr}, {"result", "id nul"}}}}},
        {"id as text", {{"answer", {{"id", "3"}, {"result", "id texte"}}}}},
        {"negative id", {{"answer", {{"id", -3}, {"result", "négatif"}}}}},
        {"fractional id", {{"answer", {{"id", 3.5}, {"result", "fractionnaire"}}}}},
        {"error without id", {{"answer", {{"id", "drop"}, {"error", {{"message", "pas pour vous"}}}}}}},
    };
    McpClient client(fast);
    int n = 0;
    for (const auto& [label, stray] : strays) {
        SCOPED_TRACE(label);
        // Two strays come before the real answer, so skipping just one would not be enough. The
        // "drop" value makes the server leave the id out altogether.
        auto cfg = server("stray" + std::to_string(n++),
                          {{"calls", {{"t", json::array({stray, stray, {{"answer", {{"result", "vrai"}}}}})}}}});
        // The second call replays the same script on the same session. If a stray had been taken
        // as the first answer, the lines left in the pipe would be read here.
        for (int call = 0; call < 2; ++call) {
            auto got = client.call_tool(cfg, "t", json::object());
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, json("vrai"));
        }
    }
}

// A server still running that no longer reads its input: the request's
// write fails, told in French with the system's error in French.
TEST_F(McpClientTest, AWriteToAServerThatStoppedReadingIsToldInFrench) {
    McpClient client(fast);
    // Standard input is closed before the answer goes out, so once the first call returns the pipe
    // has no reader left and the next write must fail.
    const json deaf = json::array({{{"closeStdin", true}}, {{"answer", {{"result", "plus rien"}}}}});
    auto c = server("deaf", {{"ignoreEof", true}, {"calls", {{"deaf", deaf}}}});
    auto first = client.call_tool(c, "deaf", json::object());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, json("plus rien"));
    // Shows that the coming failure stems from the write and not from a server that has exited.
    ASSERT_GT(server_pid(c.id), 0) << "it still runs";
    auto next = client.call_tool(c, "deaf", json::object());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), "Écriture MCP échouée : connexion rompue");
}

TEST_F(McpClientTest, ToolsListWithoutAnArrayGivesNoTools) {
    McpClient client(fast);
    for (json result : {json::object(), json{{"tools", "x"}}, json(7)}) {
        auto c = server("list", {{"methods", {{"tools/list", {{{"answer", {{"result", result}}}}}}}}});
        auto got = client.list_tools(c);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(got->empty());
        // The next round uses the same id with another script, so the running process has to be
        // stopped for the new script to be read.
        client.retain_only({});
    }
}

TEST_F(McpClientTest, SilentServerTimesOutIsStoppedAndReplaced) {
    McpClient client(short_limit);
    auto c = server("hang", {{"calls", {{"hang", {{{"hang", true}}}}}}});
    // Opens the session with a request that is answered, so the process id is known before the
    // call that hangs.
    ASSERT_TRUE(client.list_tools(c).has_value());
    const int first = server_pid(c.id);
    auto got = client.call_tool(c, "hang", json::object());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Timeout MCP — aucune réponse du serveur");
    // The process is stopped and reaped before the call returns; a late answer could otherwise be
    // taken for that of a later request.
    EXPECT_TRUE(process_gone(first));
    ASSERT_TRUE(client.list_tools(c).has_value());
    EXPECT_NE(server_pid(c.id), first);
    auto lines = received("hang");
    // The log runs on across restarts. The new session wrote the last three lines, initialize, the
    // notification and tools/list, so its handshake stands third from the end.
    EXPECT_NE(lines[lines.size() - 3].find("\"method\":\"initialize\""), std::string::npos);
}

TEST_F(McpClientTest, ServerThatExitsBetweenOperationsIsStartedAgain) {
    McpClient client(fast);
    json quit = json::array({{{"answer", {{"result", "bye"}}}}, {{"exit", 0}}});
    auto c = server("quit", {{"calls", {{"quit", quit}}}});
    // Found while it runs: it ends once it has answered.
    ASSERT_TRUE(client.list_tools(c).has_value());
    const int first = server_pid(c.id);
    ASSERT_GT(first, 0);
    auto got = client.call_tool(c, "quit", json::object());
    ASSERT_TRUE(got.has_value()) << got.error();
    // The server exits just after it answers. Waiting until it is a zombie ensures that the next
    // call finds a session whose process has ended, rather than one about to end.
    wait_until_zombie(first);
    ASSERT_TRUE(client.list_tools(c).has_value());
    EXPECT_NE(server_pid(c.id), first);
    EXPECT_TRUE(process_gone(first));
    int initializes = 0;
    for (const auto& l : received("quit")) initializes += l.find("\"initialize\"") != std::string::npos;
    // One handshake per process: the restarted server is initialised again, not just sent the
    // request.
    EXPECT_EQ(initializes, 2);
}

// The limit applies to a whole line without its newline: 16 MiB, or 16,777,216 bytes, is still
// accepted and one byte more is refused. With "bigLine" the number is the length of the padding,
// with "lineBytes" that of the full line.
TEST_F(McpClientTest, LongLinesAreReadWholeUpToTheCap) {
    struct Case {
        const char* label;
        json action;
        std::size_t line_bytes;  // 0: refused
    };
    constexpr std::size_t cap = std::size_t{16} << 20;
    const std::vector<Case> cases = {
        {"13 017 bytes", {{"bigLine", 13017}}, 13017},
        {"3 MiB", {{"bigLine", 3 << 20}}, std::size_t{3} << 20},
        {"exactly the cap", {{"lineBytes", cap}}, cap},
        {"one byte over", {{"lineBytes", cap + 1}}, 0},
        {"well over", {{"bigLine", cap + 10}}, 0},
    };
    McpClient client(fast);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto cfg = server("big" + std::to_string(n++), {{"calls", {{"big", {c.action}}}}});
        // Starts the server before the big answer, so that its process id is at hand when a
        // refused line must have stopped it.
        ASSERT_TRUE(client.list_tools(cfg).has_value());
        const int pid = server_pid(cfg.id);
        auto got = client.call_tool(cfg, "big", json::object());
        if (c.line_bytes == 0) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "Ligne MCP trop longue (plus de 16 Mio) : serveur MCP arrêté");
            EXPECT_TRUE(process_gone(pid));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        const std::size_t pad = (*got)["pad"].get<std::string>().size();
        if (c.action.contains("lineBytes")) {
            // Rebuilds the answer with empty padding to measure what surrounds it. The id must be
            // the real one because its digits count: the third case ends on id 9, so the frame is
            // 44 bytes and the padding 16,777,172.
            const json bare{{"id", client.next_request_id() - 1}, {"jsonrpc", "2.0"}, {"result", {{"pad", ""}}}};
            EXPECT_EQ(pad + bare.dump().size(), c.line_bytes);
        } else {
            EXPECT_EQ(pad, c.line_bytes);
        }
    }
}

TEST_F(McpClientTest, AServerThatStopsReadingHoldsNoOtherServer) {
    McpClient client(short_limit);
    // Answers once, then reads nothing more.
    auto deaf = server("deaf", {{"calls", {{"once", {{{"answer", {{"result", "ok"}}}}, {{"hang", true}}}}}}});
    auto healthy = server("healthy");
    // This call uses up the server's only answer; from here on it reads nothing.
    ASSERT_TRUE(client.call_tool(deaf, "once", json::object()).has_value());
    ASSERT_TRUE(client.list_tools(healthy).has_value());
    const int deaf_pid = server_pid(deaf.id);

    // 4 MiB: far more than the pipe holds.
    const json big{{"text", std::string(std::size_t{4} << 20, 'a')}};
    const auto started = std::chrono::steady_clock::now();
    // The future is declared after the client, the configuration and the big text, and the
    // destructor of a std::async future waits for its task. An early return from a failed
    // assertion thus can't free them while the thread still uses them.
    auto stuck = std::async(std::launch::async, [&] {
        auto r = client.call_tool(deaf, "once", big);
        return std::pair(std::move(r), std::chrono::steady_clock::now());
    });
    // Gives the other thread time to fill the pipe and block in its write before the healthy
    // server is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The healthy server answers, the catalogue of servers is read, while the deaf one is written to.
    auto listed = client.list_tools(healthy);
    const auto healthy_done = std::chrono::steady_clock::now();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_GT(server_pid(healthy.id), 0);
    // Both ids are kept, so this call has no server to stop; it must get through while a request
    // to one of them is still under way.
    client.retain_only(std::vector<std::string>{"deaf", "healthy"});

    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [got, stuck_done] = stuck.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Timeout MCP — aucune réponse du serveur");
    EXPECT_LT(healthy_done, stuck_done);
    // The time limit covers the write as well as the wait for an answer: the call lasts at least
    // that long, then fails with the ordinary timeout text.
    EXPECT_GE(stuck_done - started, short_limit.request_timeout);
    EXPECT_TRUE(process_gone(deaf_pid));
    EXPECT_TRUE(server_ended(deaf.id));
}

TEST_F(McpClientTest, StoppingAWrapperEndsWhatItForked) {
    const auto pid_file = tmp / "served.pid";
    for (const bool leader_gone : {true, false}) {
        SCOPED_TRACE(leader_gone ? "wrapper exited" : "wrapper running");
        // Without this the second round could read the process id left by the first.
        fs::remove(pid_file);
        McpClient client(fast);
        // The wrapper forks the real server, then exits at once or stays for ten minutes. The
        // server ignores the end of its input, so closing the pipe alone would not end it.
        auto cfg = server("wrapped", {{"wrapper", pid_file.string()},
                                      {"wrapperMs", leader_gone ? 0 : 600'000},
                                      {"ignoreEof", true}});
        ASSERT_TRUE(client.list_tools(cfg).has_value());
        int served = 0;
        std::ifstream(pid_file) >> served;
        ASSERT_GT(served, 0);
        // The wrapper leads the group the server was started in.
        std::string served_stat;
        std::getline(std::ifstream("/proc/" + std::to_string(served) + "/stat"), served_stat);
        char state = 0;
        int parent = 0, leader = 0;
        // The program name in the stat line stands in parentheses and may itself contain some, so
        // reading starts after the last one. The next three fields are the state, the parent and
        // the process group, and the group number is the leader's process id.
        std::istringstream(served_stat.substr(served_stat.rfind(')') + 1)) >> state >> parent >> leader;
        ASSERT_GT(leader, 0) << served_stat;
        ASSERT_NE(served, leader);
        // The leader must have exited before the stop is tried, since that is the case where
        // signalling the leader alone would leave the forked server running.
        if (leader_gone) wait_until_zombie(leader);
        client.retain_only({});
        wait_until_zombie(served);
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(served) + "/stat"), stat);
        // An empty line means that the process has been reaped. As the server is not a direct
        // child of the client, a zombie still waiting for its new parent counts as ended too.
        const bool ended = stat.empty() || stat.find(") Z") != std::string::npos;
        EXPECT_TRUE(ended) << stat;
        // Keeps a failed test from leaving a stray server behind.
        if (!ended) ::kill(served, SIGKILL);
        EXPECT_TRUE(process_gone(leader));
    }
}

// The server writes 1 MiB to stderr before it reads its first request: far
// more than the pipe holds, so it answers only while its stderr is read.
TEST_F(McpClientTest, ChattyStderrIsDrained) {
    McpClient client(fast);
    auto c = server("noisy", {{"stderr", 1 << 20}});
    auto got = client.list_tools(c);
    ASSERT_TRUE(got.has_value()) << got.error();
    // A second request shows that the session is still in step after all that output.
    auto called = client.call_tool(c, "echo", json{{"x", 2}});
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ((*called)["content"][0]["text"], R"({"x":2})");
}

TEST_F(McpClientTest, StopEscalatesToSigtermAndSigkillAndReaps) {
    McpClient client(fast);
    auto polite = server("polite");
    auto deaf = server("deaf", {{"ignoreEof", true}});
    // Each server holds out one stage longer: "polite" leaves when its input closes, "deaf" needs
    // SIGTERM, and "stubborn" ends only on SIGKILL.
    auto stubborn = server("stubborn", {{"ignoreEof", true}, {"ignoreTerm", true}});
    std::vector<int> pids;
    for (const auto* c : {&polite, &deaf, &stubborn}) {
        ASSERT_TRUE(client.list_tools(*c).has_value());
        pids.push_back(server_pid(c->id));
    }
    const std::string keep[] = {"polite"};
    client.retain_only(keep);
    EXPECT_TRUE(process_gone(pids[1]));
    EXPECT_TRUE(process_gone(pids[2]));
    // The kept server must be the same process, not one that was stopped and started again.
    EXPECT_EQ(server_pid("polite"), pids[0]);
    client.retain_only({});
    EXPECT_TRUE(process_gone(pids[0]));
}

TEST_F(McpClientTest, CommandChecks) {
    // The allowed names end the message, which repeats the command as it was written. The
    // comparison ignores case, blanks around the name and one Windows extension: "npx.exe.exe"
    // loses a single ".exe" and is refused. A slash or backslash makes the command a path, even in
    // the relative "bin\node".
    const std::string refused =
        ". Autorisées : npx, node, npm, uv, uvx, python, py";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"npx", ""}, {"NPX.CMD", ""}, {"Py", ""}, {"node.exe", ""}, {" npx ", ""}, {"uvx.bat", ""},
        {"python3", "Commande MCP non autorisée : python3" + refused},
        {"npx.exe.exe", "Commande MCP non autorisée : npx.exe.exe" + refused},
        {"bash", "Commande MCP non autorisée : bash" + refused},
        {"/usr/bin/node", "Chemin absolu interdit pour la commande MCP"},
        {"bin\\node", "Chemin absolu interdit pour la commande MCP"},
        {"   ", "Commande MCP vide"},
    };
    for (const auto& [command, error] : cases) {
        SCOPED_TRACE(command);
        auto s = check_mcp_command(command);
        EXPECT_EQ(s ? std::string() : s.error().text(), error);
    }
}

TEST_F(McpClientTest, RefusedAndUnstartableCommandsLeaveTheTableEmpty) {
    McpClient client(fast);
    auto c = server("spaced");
    c.command = " uv";  // passes the checks, but no program has that name
    auto got = client.list_tools(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Impossible de lancer le serveur MCP « Serveur spaced » : "))
        << got.error();
    c.command = "sh";
    got = client.list_tools(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Commande MCP non autorisée : sh")) << got.error();
    EXPECT_TRUE(server_ended(c.id));
    // The first id is still free: neither attempt got as far as sending initialize.
    EXPECT_EQ(client.next_request_id(), 1u);
}

}  // namespace
}  // namespace tolvaranix::mcp::testing
