#include "terminal/terminal_run.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "records/messages.hpp"

namespace tolvaranix::terminal {

namespace {

using nlohmann::json;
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

std::uint64_t read_timeout(const json& payload) {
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

// One output pipe of the child: its bytes cut into lines, each posted as it
// completes. A line that is not UTF-8 ends the pipe: nothing more of it is read.
struct OutputPipe {
    base::UniqueFd fd;
    bool is_stderr = false;
    std::string pending;

    bool open() const { return fd.get() >= 0; }

    void close() {
        fd = base::UniqueFd();
        pending.clear();
    }

    // False when the line ended the pipe.
    bool emit(std::string_view line, const relay::OrderedRelaySender& sender) {
        if (!base::is_valid_utf8(line)) {
            close();
            return false;
        }
        relay::spawn_terminal_output(sender, is_stderr, std::string(line));
        return true;
    }

    void read_some(const relay::OrderedRelaySender& sender) {
        char buf[8192];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            std::string last = std::move(pending);
            if (!last.empty()) emit(last, sender);
            close();
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line = std::string_view(pending).substr(start, nl - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!emit(line, sender)) return;
        }
        pending.erase(0, start);
    }
};

// Reads both pipes until both ended; false when the deadline came first.
bool forward_output(std::array<OutputPipe, 2>& pipes, Clock::time_point deadline,
                    const relay::OrderedRelaySender& sender) {
    while (pipes[0].open() || pipes[1].open()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        std::array<pollfd, 2> polled{};
        std::array<OutputPipe*, 2> which{};
        nfds_t count = 0;
        for (auto& p : pipes) {
            if (!p.open()) continue;
            polled[count] = {p.fd.get(), POLLIN, 0};
            which[count++] = &p;
        }
        const int rc = ::poll(polled.data(), count, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        for (nfds_t i = 0; i < count; ++i)
            if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) which[i]->read_some(sender);
    }
    return true;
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
};

Outcome run_program(const ProgramRunRequest& request, const relay::OrderedRelaySender& sender,
                    const TerminalTimings& timings) {
    process::SpawnOptions options;
    options.program = request.program;  // as written, not the normalised name
    options.args = request.args;
    options.search_path = true;
    options.cwd = request.cwd.value_or("");
    options.in = process::Stdio::null;
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    auto child = process::spawn(options);
    if (!child) return {std::nullopt, fmt::format("Impossible de lancer « {} » : {}", request.program, child.error())};

    std::array<OutputPipe, 2> pipes;
    pipes[0].fd = child->take_out();
    pipes[1].fd = child->take_err();
    pipes[1].is_stderr = true;
    if (!pipes[0].open()) return {std::nullopt, "stdout indisponible"};
    if (!pipes[1].open()) return {std::nullopt, "stderr indisponible"};

    const auto deadline = Clock::now() + request.timeout_secs * timings.second;
    const std::string expired = fmt::format("Commande expirée après {} s (timeout)", request.timeout_secs);
    auto kill_and_reap = [&] {
        // The whole group: a descendant holding the pipes must not outlive the run.
        child->kill_group();
        (void)child->wait();
    };
    // Output ends only when every holder of the pipes closed them.
    if (!forward_output(pipes, deadline, sender)) {
        kill_and_reap();
        return {std::nullopt, expired};
    }
    auto ended = child->wait_until(deadline);
    if (!ended) {
        kill_and_reap();
        return {std::nullopt, fmt::format("Erreur d'exécution : {}", ended.error())};
    }
    if (!*ended) {
        kill_and_reap();
        return {std::nullopt, expired};
    }
    return {exit_code_of(**ended), {}};
}

}  // namespace

ProgramRunRequest read_program_run_request(const json& payload) {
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
    relay::OrderedRelaySender sender(std::move(sink), envelope.request_id);
    Outcome outcome;
    if (auto allowed = validate_program_run(request); !allowed) {
        outcome.error = allowed.error();
    } else {
        outcome = run_program(request, sender, timings);
    }
    // Posted after every line, so it leaves after them.
    if (outcome.exit_code)
        sender.post("terminal.done", json{{"exitCode", *outcome.exit_code}});
    else
        sender.post("terminal.error", json{{"message", outcome.error}});
    sender.close_and_wait();
}

}  // namespace tolvaranix::terminal
