#include "mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view timeout_text = "Timeout MCP — aucune réponse du serveur";

constexpr std::string_view allowed_programs[] = {"npx", "node", "npm", "uv", "uvx", "python", "py"};

using base::errno_text;

std::string allowed_list() {
    std::string out;
    for (auto name : allowed_programs) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The stderr of a server, read to its end by a thread of its own and let go,
// so a server that writes much there never blocks on a full pipe.
class StderrDrain {
public:
    explicit StderrDrain(base::UniqueFd fd) : fd_(std::move(fd)) {
        if (fd_.get() >= 0) thread_ = std::thread([this] { drain(); });
    }
    ~StderrDrain() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
private:
    void drain() {
        char buffer[8192];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }

    base::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether `pid`, a child of ours, has ended; it is left unreaped, so its
// pid (and the id of the group it leads) cannot be given to another process.
bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether `value` answers the request numbered `id`: an object, no
// "method" (that is the server's own request or notification), and an "id"
// that is that very number.
bool is_answer_to(const nlohmann::json& value, std::uint64_t id) {
    if (!value.is_object() || value.contains("method")) return false;
    const auto found = value.find("id");
    if (found == value.end()) return false;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
    return found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(found->get<std::int64_t>()) == id;
}

enum class ReadKind { line, end, timeout, too_long, error };

struct ReadOutcome {
    ReadKind kind;
    std::string text;  // the line, or the system's error text
};

}  // namespace

class McpSession {
public:
    McpSession(process::Child child, base::UniqueFd in, base::UniqueFd out, base::UniqueFd err,
               McpTimings timings)
        : child_(std::move(child)),
          in_(std::move(in)),
          out_(std::move(out)),
          drain_(std::move(err)),
          timings_(timings) {
        // Writes are polled against a deadline: a server that stops reading
        // must never block us.
        if (in_.get() >= 0) {
            const int flags = ::fcntl(in_.get(), F_GETFL);
            if (flags >= 0) (void)::fcntl(in_.get(), F_SETFL, flags | O_NONBLOCK);
        }
    }

    ~McpSession() { stop(); }

    // Ended between two operations; reaped only by stop(), which may still
    // have to end what it left in its group.
    bool ended() const { return child_.pid() <= 0 || ended_unreaped(child_.pid()); }

    Status write_line(const nlohmann::json& message, Clock::time_point deadline) {
        std::string text = json::write_value(message);
        if (auto s = write_bytes(text, deadline); !s) return s;
        return write_bytes("\n", deadline);
    }

    Status write_line(const nlohmann::json& message) {
        return write_line(message, Clock::now() + timings_.request_timeout);
    }

    Result<nlohmann::json> request(std::uint64_t id, std::string_view method, nlohmann::json params) {
        nlohmann::json message = {{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"method", std::string(method)},
                                  {"params", std::move(params)}};
        const auto deadline = Clock::now() + timings_.request_timeout;
        if (auto s = write_line(message, deadline); !s) return fail(s.error());
        for (;;) {
            if (Clock::now() > deadline) return fail(std::string(timeout_text));
            ReadOutcome got = read_line(deadline);
            switch (got.kind) {
                case ReadKind::timeout: return fail(std::string(timeout_text));
                case ReadKind::end: return fail("Serveur MCP terminé de façon inattendue");
                case ReadKind::error: return fail(fmt::format("Lecture MCP échouée : {}", got.text));
                case ReadKind::too_long:
                    return fail(fmt::format(
                        "Ligne MCP trop longue (plus de {} Mio) : serveur MCP arrêté",
                        max_line_bytes >> 20));
                case ReadKind::line: break;
            }
            std::string_view line = base::trim_ws(got.text);
            if (line.empty()) continue;
            auto value = json::read_record<nlohmann::json>(line);
            if (!value) return fail(fmt::format("JSON MCP invalide : {}", value.error()));
            // The answer is an object with this call's own id; anything else
            // (a bare value, no id, a null id, an id as text, the server's
            // own requests) is skipped.
            if (!is_answer_to(*value, id)) continue;
            if (auto e = value->find("error"); e != value->end()) {
                if (e->is_object()) {
                    auto m = e->find("message");
                    if (m != e->end() && m->is_string()) return fail(m->get<std::string>());
                }
                return fail("Erreur MCP");
            }
            auto r = value->find("result");
            return r == value->end() ? nlohmann::json() : *r;
        }
    }

    // Close stdin, grace, then SIGTERM to its process group, grace, SIGKILL
    // to whatever of the group still runs; reaped in every case. The leader
    // is reaped last: until then its pid holds the group's id, so the group
    // can be signalled after the leader ended (a wrapper whose real server
    // lives on) without ever reaching a stranger's group.
    void stop() {
        in_ = base::UniqueFd();
        out_ = base::UniqueFd();
        const pid_t group = child_.pid();
        if (group <= 0) return;
        if (!child_.await_end(Clock::now() + timings_.stop_grace) || process::group_has_others(group, group))
            (void)child_.stop_group(timings_.stop_grace);
        (void)child_.wait();
    }

private:
    Status write_bytes(std::string_view bytes, Clock::time_point deadline) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(in_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) return fail(std::string(timeout_text));
                pollfd p{in_.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
                if (ready < 0 && errno != EINTR) {
                    return fail(fmt::format("Écriture MCP échouée : {}", errno_text(errno)));
                }
                continue;
            }
            if (n < 0) return fail(fmt::format("Écriture MCP échouée : {}", errno_text(errno)));
            if (n == 0) return fail("Écriture MCP échouée : aucun octet accepté");
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // One whole line (without its "\n"), read through an 8192-byte buffer
    // and never waiting past the deadline.
    ReadOutcome read_line(Clock::time_point deadline) {
        std::size_t scanned = 0;
        for (;;) {
            if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
                if (nl > max_line_bytes) return {ReadKind::too_long, {}};
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!base::is_valid_utf8(line)) return {ReadKind::error, "UTF-8 invalide"};
                return {ReadKind::line, std::move(line)};
            }
            scanned = buffer_.size();
            if (buffer_.size() > max_line_bytes) return {ReadKind::too_long, {}};
            if (eof_) {
                if (buffer_.empty()) return {ReadKind::end, {}};
                std::string line = std::exchange(buffer_, {});
                if (!base::is_valid_utf8(line)) return {ReadKind::error, "UTF-8 invalide"};
                return {ReadKind::line, std::move(line)};
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {ReadKind::timeout, {}};
            pollfd p{out_.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return {ReadKind::error, errno_text(errno)};
            }
            if (ready == 0) continue;
            char chunk[8192];
            ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return {ReadKind::error, errno_text(errno)};
            }
            if (n == 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    process::Child child_;
    base::UniqueFd in_;
    base::UniqueFd out_;
    StderrDrain drain_;
    McpTimings timings_;
    std::string buffer_;
    bool eof_ = false;
};

// One configured server: its session, under a lock of its own held for a
// whole operation on that server and for nothing else.
struct McpSlot {
    std::timed_mutex lock;
    std::unique_ptr<McpSession> session;  // guarded by lock
    std::atomic<bool> retired{false};     // taken out of the table

    void reset() { session.reset(); }
};

Status check_mcp_command(std::string_view command) {
    std::string_view trimmed = base::trim_ws(command);
    if (trimmed.empty()) return fail("Commande MCP vide");
    if (trimmed.find_first_of("/\\") != std::string_view::npos) {
        return fail("Chemin absolu interdit pour la commande MCP");
    }
    std::string name(trimmed);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
        if (name.size() >= 4 && name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    for (auto allowed : allowed_programs) {
        if (name == allowed) return {};
    }
    return fail(fmt::format("Commande MCP non autorisée : {}. Autorisées : {}", command, allowed_list()));
}

namespace {
nlohmann::json initialize_params() {
    return {{"capabilities", nlohmann::json::object()},
            {"clientInfo", {{"name", "tolvaranix-host"}, {"version", "0.2.0"}}},
            {"protocolVersion", std::string(protocol_version)}};
}
}  // namespace

McpClient::McpClient(McpTimings timings) : timings_(timings) {}

McpClient::~McpClient() { stop_all(); }

Result<std::unique_ptr<McpSession>> McpClient::start(const lib::McpServerConfig& config) {
    if (auto s = check_mcp_command(config.command); !s) return fail(s.error());
    process::SpawnOptions options;
    options.program = config.command;
    options.args = config.args;
    options.search_path = true;
    for (const auto& [k, v] : config.env) options.env.emplace_back(k, v);
    options.in = process::Stdio::pipe;
    options.out = process::Stdio::pipe;
    options.err = process::Stdio::pipe;
    auto child = process::spawn(options);
    if (!child) {
        return fail(fmt::format("Impossible de lancer le serveur MCP « {} » : {}", config.name,
                                child.error()));
    }
    base::UniqueFd in = child->take_in();
    base::UniqueFd out = child->take_out();
    base::UniqueFd err = child->take_err();
    const bool has_in = in.get() >= 0;
    const bool has_out = out.get() >= 0;
    auto session = std::make_unique<McpSession>(std::move(*child), std::move(in), std::move(out),
                                                std::move(err), timings_);
    if (!has_in) return fail("stdin MCP indisponible");
    if (!has_out) return fail("stdout MCP indisponible");
    if (auto r = session->request(next_id_.fetch_add(1), "initialize", initialize_params()); !r) {
        return fail(r.error());
    }
    if (auto s = session->write_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !s) {
        return fail(s.error());
    }
    return session;
}

// The server's slot, made on its first use.
std::shared_ptr<McpSlot> McpClient::slot_of(std::string_view server_id) {
    std::lock_guard guard(table_lock_);
    auto it = sessions_.find(server_id);
    if (it != sessions_.end()) return it->second;
    return sessions_.emplace(std::string(server_id), std::make_shared<McpSlot>()).first->second;
}

// Outside the table's lock: a slot nobody uses stops its server here; one in
// use stops it when its last user lets go.
void McpClient::drop(std::vector<std::shared_ptr<McpSlot>> slots, bool wait) {
    for (auto& slot : slots) {
        slot->retired = true;
        std::unique_lock guard(slot->lock, std::defer_lock);
        if (wait) {
            guard.lock();
        } else if (!guard.try_lock()) {
            continue;
        }
        slot->reset();
    }
}

Result<nlohmann::json> McpClient::run(const lib::McpServerConfig& config, std::string_view method,
                                      nlohmann::json params) {
    // A busy server is waited for up to one deadline: its holder ends by then.
    const auto wait_until = Clock::now() + timings_.request_timeout + 2 * timings_.stop_grace;
    std::shared_ptr<McpSlot> slot;
    std::unique_lock<std::timed_mutex> guard;
    for (;;) {
        slot = slot_of(config.id);
        guard = std::unique_lock(slot->lock, std::defer_lock);
        if (!guard.try_lock_until(wait_until)) return fail("Verrou MCP indisponible");
        if (!slot->retired) break;  // removed meanwhile: take the fresh entry
        guard.unlock();
    }
    if (!slot->session || slot->session->ended()) {
        auto fresh = start(config);
        if (!fresh) return fail(fresh.error());
        slot->session = std::move(*fresh);
    }
    auto answer = slot->session->request(next_id_.fetch_add(1), method, std::move(params));
    if (!answer || slot->retired) slot->reset();  // stops the server
    if (!answer) return fail(answer.error());
    return answer;
}

Result<std::vector<nlohmann::json>> McpClient::list_tools(const lib::McpServerConfig& config) {
    auto result = run(config, "tools/list", nlohmann::json::object());
    if (!result) return fail(result.error());
    std::vector<nlohmann::json> tools;
    if (result->is_object()) {
        auto t = result->find("tools");
        if (t != result->end() && t->is_array()) tools.assign(t->begin(), t->end());
    }
    return tools;
}

Result<nlohmann::json> McpClient::call_tool(const lib::McpServerConfig& config, std::string_view tool,
                                            const nlohmann::json& arguments) {
    return run(config, "tools/call", {{"arguments", arguments}, {"name", std::string(tool)}});
}

void McpClient::retain_only(std::span<const std::string> keep) {
    std::vector<std::shared_ptr<McpSlot>> dropped;
    {
        std::lock_guard guard(table_lock_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
                ++it;
                continue;
            }
            dropped.push_back(std::move(it->second));
            it = sessions_.erase(it);
        }
    }
    drop(std::move(dropped), false);
}

void McpClient::stop_all() {
    std::vector<std::shared_ptr<McpSlot>> dropped;
    {
        std::lock_guard guard(table_lock_);
        for (auto& [id, slot] : sessions_) dropped.push_back(std::move(slot));
        sessions_.clear();
    }
    drop(std::move(dropped), true);
}

McpClient& default_mcp_client() {
    // Made when the first MCP context is made (default_mcp_context), for the agent's tools.
    static McpClient client;
    return client;
}

}  // namespace tolvaranix::mcp
