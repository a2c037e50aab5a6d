#include "terminal/terminal_run.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/deadline.hpp"
#include "base/process/process.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "records/messages.hpp"

namespace tolvaranix::terminal {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 12> kAllowed = {"rg",   "py",    "git",  "npm",  "npx",   "dir",
                                                       "node", "type",  "echo", "cargo", "where", "python"};
constexpr std::string_view kForbidden{"\0\n\r&;`|", 7};

bool has_forbidden(std::string_view s) { return s.find_first_of(kForbidden) != std::string_view::npos; }

// ASCII lower-case, then one ".exe", ".cmd" or ".bat" removed.
std::string normalized_name(std::string_view program) {
    std::string name(program);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    return name;
}

std::uint64_t read_timeout(const Json& payload) {
    const auto it = payload.find("timeoutSecs");
    if (it == payload.end()) return default_timeout_secs;
    std::uint64_t n = 0;
    if (it->is_number_unsigned()) {
        n = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
        return default_timeout_secs;  // negative, decimal point or exponent, text, null…
    }
    return std::clamp<std::uint64_t>(n, 1, max_timeout_secs);
}

// A line longer than this leaves in pieces of at most this many bytes.
constexpr std::size_t kPieceBytes = 64 * 1024;
// Output read but not yet sent; past it the pipes are not read, so a child
// that prints faster than the relay sends waits on its own full pipe.
constexpr std::size_t kQueuedBytes = 1024 * 1024;

// The run's output on its way to the relay: one thread sends the queued
// lines in order. Bounded: a push waits for room until the run's deadline.
class OutputQueue {
public:
    OutputQueue(relay::RelaySink sink, relay::RequestId request_id)
        : sink_(std::move(sink)), request_id_(std::move(request_id)), thread_([this] { drain(); }) {}
    ~OutputQueue() { stop(); }
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // False when the deadline came before there was room.
    bool push(bool is_stderr, std::string line, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return queued_ + line.size() <= kQueuedBytes || queue_.empty(); }))
            return false;
        queued_ += line.size();
        queue_.emplace_back(is_stderr, std::move(line));
        changed_.notify_all();
        return true;
    }

    // False when lines were still waiting at the deadline.
    bool flush(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return queue_.empty() && !sending_; });
    }

    // Drops what waits and ends the sending thread once its send is over.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
            queued_ = 0;
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void drain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto [is_stderr, line] = std::move(queue_.front());
            queue_.pop_front();
            sending_ = true;
            lock.unlock();
            const std::size_t size = line.size();
            (void)relay::send_relay_envelope(
                sink_, "terminal.output",
                Json{{"data", std::move(line)}, {"stream", is_stderr ? "stderr" : "stdout"}}, request_id_);
            lock.lock();
            sending_ = false;
            queued_ -= std::min(queued_, size);
            changed_.notify_all();
        }
    }

    const relay::RelaySink sink_;
    const relay::RequestId request_id_;
    std::mutex mutex_;  // guards: queue_, queued_, sending_, stopping_
    std::condition_variable changed_;
    std::deque<std::pair<bool, std::string>> queue_;
    std::size_t queued_ = 0;
    bool sending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Bytes of the character whose lead byte is `lead`; 1 for a byte that
// begins none, which the UTF-8 check then refuses.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Where a piece of at most kPieceBytes may end: never inside a character,
// whether or not its remaining bytes have been read yet; they wait in the
// pipe's pending bytes for the next piece.
std::size_t piece_end(std::string_view bytes) {
    const std::size_t end = std::min(bytes.size(), kPieceBytes);
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        const auto c = static_cast<unsigned char>(bytes[end - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        return utf8_sequence_length(c) > back ? end - back : end;
    }
    return end;
}

// One output pipe of the child: its bytes cut into lines, each posted as it
// completes; a line still without its line feed after kPieceBytes leaves in
// pieces. A line that is not UTF-8 leaves with each bad byte replaced by
// U+FFFD, and the pipe goes on being read: a command is never stopped for
// what it prints.
struct OutputPipe {
    base::UniqueFd fd;
    bool is_stderr = false;
    std::string pending;
    bool replaced = false;  // a bad byte was replaced

    bool open() const { return fd.get() >= 0; }

    void close() {
        fd = base::UniqueFd();
        pending.clear();
    }

    // False when the deadline came while waiting for room.
    bool emit(std::string_view line, OutputQueue& queue, Clock::time_point deadline) {
        if (!base::is_valid_utf8(line)) {
            replaced = true;
            return queue.push(is_stderr, base::to_valid_utf8(line), deadline);
        }
        return queue.push(is_stderr, std::string(line), deadline);
    }

    // False when the deadline came while waiting for room.
    bool read_some(OutputQueue& queue, Clock::time_point deadline) {
        char buf[8192];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            std::string last = std::move(pending);
            const bool in_time = last.empty() || emit(last, queue, deadline);
            close();
            return in_time;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line = std::string_view(pending).substr(start, nl - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!emit(line, queue, deadline)) return false;
        }
        while (pending.size() - start >= kPieceBytes) {
            const std::string_view rest = std::string_view(pending).substr(start);
            const std::size_t end = piece_end(rest);
            if (!emit(rest.substr(0, end), queue, deadline)) return false;
            start += end;
        }
        pending.erase(0, start);
        return true;
    }

    // Reads and drops what comes; closed at its end.
    void drop_some() {
        char buf[8192];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) close();
    }
};

// How often a run looks whether the session that asked for it has ended.
constexpr std::chrono::milliseconds kSessionCheck{50};

// Polls the pipes still open, at most `limit`; calls `ready` for each one
// with something to read (or its end). False when poll failed.
template <class Ready>
bool poll_pipes(std::array<OutputPipe, 2>& pipes, std::chrono::milliseconds limit, Ready&& ready) {
    std::array<pollfd, 2> polled{};
    std::array<OutputPipe*, 2> which{};
    nfds_t count = 0;
    for (auto& p : pipes) {
        if (!p.open()) continue;
        polled[count] = {p.fd.get(), POLLIN, 0};
        which[count++] = &p;
    }
    const int rc = ::poll(polled.data(), count, static_cast<int>(std::max<long long>(limit.count(), 0)));
    if (rc < 0) return errno == EINTR;
    for (nfds_t i = 0; i < count; ++i)
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) && !ready(*which[i])) return false;
    return true;
}

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds cap) {
    return std::min(base::time_left(deadline), cap);
}

enum class Forwarded { ended, late, session_ended };

// Reads both pipes until both ended, the deadline or the end of the
// session that asked for the run.
Forwarded forward_output(std::array<OutputPipe, 2>& pipes, Clock::time_point deadline, OutputQueue& queue,
                         const relay::RelaySink& sink) {
    while (pipes[0].open() || pipes[1].open()) {
        if (sink.closed()) return Forwarded::session_ended;
        if (Clock::now() >= deadline) return Forwarded::late;
        if (!poll_pipes(pipes, until(deadline, kSessionCheck),
                        [&](OutputPipe& p) { return p.read_some(queue, deadline); }))
            return Forwarded::late;
    }
    return Forwarded::ended;
}

// Reads and drops the output until both pipes ended or the deadline: a
// child told to stop may write as it cleans up, and must never wait on a
// full pipe meanwhile.
void drop_output(std::array<OutputPipe, 2>& pipes, Clock::time_point deadline) {
    while ((pipes[0].open() || pipes[1].open()) && Clock::now() < deadline)
        if (!poll_pipes(pipes, until(deadline, std::chrono::milliseconds(1000)),
                        [](OutputPipe& p) {
                            p.drop_some();
                            return true;
                        }))
            return;
}

// An exit code as the client reads it; a child ended by a signal reads as
// 128 plus the signal, as shells report it.
std::int32_t exit_code_of(const process::Exit& exit) {
    if (exit.signal != 0) return 128 + exit.signal;
    return exit.code;
}

struct Outcome {
    std::optional<std::int32_t> exit_code;
    std::string error;
    // With an exit code: what the end says besides ("warning"), if anything.
    std::string warning;
    // The session that asked for the run ended: nobody is left to answer.
    bool session_ended = false;

    static Outcome failed(std::string text) { return {std::nullopt, std::move(text), {}, false}; }
};

// The streams whose bad bytes were replaced, as "terminal.done" says.
std::string replaced_warning(const std::array<OutputPipe, 2>& pipes) {
    const char* streams = pipes[0].replaced && pipes[1].replaced ? "stdout et stderr"
                          : pipes[0].replaced                    ? "stdout"
                          : pipes[1].replaced                    ? "stderr"
                                                                 : nullptr;
    if (!streams) return {};
    return fmt::format("Sortie non UTF-8 ({}) : les octets invalides ont été remplacés par « \uFFFD »", streams);
}

const char* signal_name(process::GroupEnd end) { return end == process::GroupEnd::killed ? "SIGKILL" : "SIGTERM"; }

// The folders where a run is going, in the whole host: a run never starts
// beside another in the same folder, where two npm, cargo or git runs can
// break each other (a half-written node_modules, git's index.lock). A run
// whose session has ended is being stopped: one sent again meanwhile waits
// for its end; beside a run still going, the new one is refused.
class FolderRuns {
public:
    Status claim(const std::string& folder, const relay::RelaySink& sink, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto it = runs_.find(folder);
            if (it == runs_.end()) break;
            // The holder's session going makes no sound here: looked at again and again.
            if (!it->second.closed() || Clock::now() >= until)
                return fail(ErrorKind::busy,
                            "Une commande est déjà en cours dans ce dossier : attendez sa fin avant d'en lancer "
                            "une autre");
            changed_.wait_for(lock, kSessionCheck);
        }
        runs_.emplace(folder, sink);
        return {};
    }
    void release(const std::string& folder) {
        {
            std::lock_guard lock(mutex_);
            runs_.erase(folder);
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards: runs_
    std::condition_variable changed_;
    std::map<std::string, relay::RelaySink> runs_;  // folder -> the session of its run
};

FolderRuns& folder_runs() {
    static FolderRuns runs;
    return runs;
}

// The folder a run works in, links resolved: the same folder by two names
// is one folder.
std::string run_folder(const ProgramRunRequest& request) {
    const std::string given = request.cwd.value_or(".");
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (!resolved) return given;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Outcome run_program(const ProgramRunRequest& request, OutputQueue& queue, const relay::RelaySink& sink,
                    const TerminalTimings& timings) {
    const std::string folder = run_folder(request);
    // A run being stopped takes its grace and its reaping.
    if (auto claimed = folder_runs().claim(folder, sink, 2 * timings.stop_grace + std::chrono::seconds(1)); !claimed)
        return Outcome::failed(claimed.error().text());
    struct Release {
        const std::string& folder;
        ~Release() { folder_runs().release(folder); }
    } release{folder};

    process::SpawnOptions options;
    options.program = request.program;  // as written, not the normalised name
    options.args = request.args;
    options.search_path = true;
    options.cwd = request.cwd.value_or("");
    options.in = process::Stdio::null;
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    auto child = process::spawn(options);
    if (!child) return Outcome::failed(fmt::format("Impossible de lancer « {} » : {}", request.program, child.error()));

    std::array<OutputPipe, 2> pipes;
    pipes[0].fd = child->take_out();
    pipes[1].fd = child->take_err();
    pipes[1].is_stderr = true;
    if (!pipes[0].open()) return Outcome::failed("stdout indisponible");
    if (!pipes[1].open()) return Outcome::failed("stderr indisponible");

    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(request.timeout_secs * timings.second);
    // The whole group, whatever it started and left holding its output
    // included: SIGTERM, so that it may clean up (git removes its
    // index.lock), its output dropped meanwhile, then SIGKILL for what still
    // runs after the grace; reaped.
    auto stop_and_reap = [&] {
        child->terminate_group();
        const auto grace_end = Clock::now() + timings.stop_grace;
        drop_output(pipes, grace_end);
        const auto end = child->finish_group(grace_end);
        (void)child->wait();
        return end;
    };
    auto expired = [&] {
        const auto end = stop_and_reap();
        return Outcome::failed(fmt::format("Commande expirée après {} s (timeout) : {}", request.timeout_secs,
                                           end == process::GroupEnd::killed
                                               ? "arrêtée par SIGKILL, SIGTERM restée sans effet"
                                               : "arrêtée par SIGTERM"));
    };
    auto session_ended = [&] {
        const auto end = stop_and_reap();
        fmt::print(stderr, "Commande « {} » arrêtée par {} : la session relais qui l'a demandée est terminée\n",
                   request.program, signal_name(end));
        return Outcome{std::nullopt, {}, {}, true};
    };

    // Output ends only when every holder of the pipes closed them.
    switch (forward_output(pipes, deadline, queue, sink)) {
        case Forwarded::ended: break;
        case Forwarded::late: return expired();
        case Forwarded::session_ended: return session_ended();
    }
    for (;;) {
        if (sink.closed()) return session_ended();
        auto ended = child->wait_until(std::min(deadline, Clock::now() + kSessionCheck));
        if (!ended) {
            (void)stop_and_reap();
            return Outcome::failed(fmt::format("Erreur d'exécution : {}", ended.error()));
        }
        if (*ended) {
            // The limit covers the sending of the output too.
            if (!queue.flush(deadline))
                return Outcome::failed(fmt::format("Commande expirée après {} s (timeout)", request.timeout_secs));
            return {exit_code_of(**ended), {}, replaced_warning(pipes), false};
        }
        if (Clock::now() >= deadline) return expired();
    }
}

}  // namespace

ProgramRunRequest read_program_run_request(const Json& payload) {
    ProgramRunRequest request;
    if (!payload.is_object()) return request;
    if (const auto p = payload.find("program"); p != payload.end() && p->is_string())
        request.program = std::string(base::trim_ws(p->get_ref<const std::string&>()));
    if (const auto a = payload.find("args"); a != payload.end() && a->is_array())
        request.args = records::collect_json_strings(*a);
    if (const auto c = payload.find("cwd"); c != payload.end() && c->is_string()) request.cwd = c->get<std::string>();
    request.timeout_secs = read_timeout(payload);
    return request;
}

Status validate_program_run(const ProgramRunRequest& request) {
    const std::string_view program = base::trim_ws(request.program);
    if (program.empty()) return fail("Programme requis");
    if (program.find_first_of("/\\") != std::string_view::npos)
        return fail("Chemin absolu interdit — utilisez un binaire de la liste blanche");
    if (has_forbidden(program)) return fail("Caractères interdits dans le programme");
    const std::string name = normalized_name(program);
    if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end())
        return fail(fmt::format(
            "Commande « {} » non autorisée — seuls les binaires allowlistés sont acceptés", name));
    for (const auto& arg : request.args)
        if (has_forbidden(arg)) return fail("Caractères interdits dans les arguments");
    if (request.cwd) {
        if (!request.cwd->starts_with('/')) return fail("Le répertoire de travail doit être un chemin absolu");
        struct stat st {};
        if (::stat(request.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("Le répertoire de travail n'existe pas");
    }
    return {};
}

void run_terminal_command(const records::WsEnvelope& envelope, relay::RelaySink sink, const TerminalTimings& timings) {
    const ProgramRunRequest request = read_program_run_request(envelope.payload);
    Outcome outcome;
    {
        OutputQueue queue(sink, envelope.request_id);
        if (auto allowed = validate_program_run(request); !allowed) {
            outcome.error = allowed.error();
        } else {
            outcome = run_program(request, queue, sink, timings);
        }
        // Lines still waiting past the deadline are dropped; the one being
        // sent completes, so the final message leaves after every line sent.
        queue.stop();
    }
    if (outcome.session_ended) return;
    if (outcome.exit_code) {
        Json done{{"exitCode", *outcome.exit_code}};
        if (!outcome.warning.empty()) done["warning"] = outcome.warning;
        (void)relay::send_relay_envelope(sink, "terminal.done", std::move(done), envelope.request_id);
    } else {
        (void)relay::send_relay_envelope(sink, "terminal.error", Json{{"message", outcome.error}}, envelope.request_id);
    }
}

}  // namespace tolvaranix::terminal
