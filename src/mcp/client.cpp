#include "mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/process/process.hpp"
#include "base/unicode.hpp"

namespace tolvaranix::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view allowed_programs[] = {"npx", "node", "npm", "uv", "uvx", "python", "py"};

std::string errno_text(int err) { return std::strerror(err); }

std::string allowed_list() {
    std::string out;
    for (auto name : allowed_programs) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The stderr of a server, read to its end by a thread of its own; only the
// last bytes are kept.
class StderrDrain {
public:
    explicit StderrDrain(base::UniqueFd fd) : fd_(std::move(fd)) {
        if (fd_.get() >= 0) thread_ = std::thread([this] { drain(); });
    }
    ~StderrDrain() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::string tail() {
        std::lock_guard guard(mutex_);
        return tail_;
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
            std::lock_guard guard(mutex_);
            tail_.append(buffer, static_cast<std::size_t>(n));
            if (tail_.size() > stderr_tail_bytes) tail_.erase(0, tail_.size() - stderr_tail_bytes);
        }
    }

    base::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string tail_;
    std::thread thread_;
};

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
          timings_(timings) {}

    ~McpSession() { stop(); }

    int pid() const { return child_.pid(); }
    std::string stderr_tail() { return drain_.tail(); }

    // Ended (and reaped) between two operations.
    bool ended() {
        if (child_.pid() <= 0) return true;
        auto state = child_.wait_until(Clock::now());
        return state && state->has_value();
    }

    Status write_line(const nlohmann::json& message) {
        std::string text = json::write_value(message);
        if (auto s = write_bytes(text); !s) return s;
        return write_bytes("\n");
    }

    Result<nlohmann::json> request(std::uint64_t id, std::string_view method, nlohmann::json params) {
        nlohmann::json message = {{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"method", std::string(method)},
                                  {"params", std::move(params)}};
        if (auto s = write_line(message); !s) return fail(s.error());
        const auto deadline = Clock::now() + timings_.request_timeout;
        for (;;) {
            if (Clock::now() > deadline) return fail("Timeout MCP — aucune réponse du serveur");
            ReadOutcome got = read_line(deadline);
            switch (got.kind) {
                case ReadKind::timeout: return fail("Timeout MCP — aucune réponse du serveur");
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
            if (value->is_object()) {
                auto idm = value->find("id");
                if (idm == value->end()) {
                    if (value->contains("method")) continue;  // a notification of the server
                } else if ((idm->is_number_unsigned() ||
                            (idm->is_number_integer() && idm->get<std::int64_t>() >= 0)) &&
                           idm->get<std::uint64_t>() != id) {
                    continue;  // the answer to another request
                }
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
            return nlohmann::json();
        }
    }

    // Close stdin, grace, SIGTERM to its process group, grace, SIGKILL to the
    // group; reaped in every case. The group is only signalled while its
    // leader is not reaped yet, so its id cannot have been given to another.
    void stop() {
        in_ = base::UniqueFd();
        out_ = base::UniqueFd();
        if (child_.pid() <= 0) return;
        const pid_t group = child_.pid();
        auto ended = child_.wait_until(Clock::now() + timings_.stop_grace);
        if (!ended || !ended->has_value()) {
            if (child_.pid() > 0) ::kill(-group, SIGTERM);
            ended = child_.pid() > 0 ? child_.wait_until(Clock::now() + timings_.stop_grace) : ended;
            if (child_.pid() > 0 && (!ended || !ended->has_value())) {
                child_.kill_group();
                (void)child_.wait();
            }
        }
    }

private:
    Status write_bytes(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(in_.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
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

std::string initialize_request_line(std::uint64_t id) {
    return json::write_value(nlohmann::json{
        {"id", id}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", initialize_params()}});
}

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

Result<nlohmann::json> McpClient::run(const lib::McpServerConfig& config, std::string_view method,
                                      nlohmann::json params) {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        try {
            guard.lock();
        } catch (const std::system_error&) {
            return fail("Verrou MCP indisponible");
        }
    }
    auto it = sessions_.find(config.id);
    if (it == sessions_.end() || it->second->ended()) {
        auto fresh = start(config);
        if (!fresh) return fail(fresh.error());
        if (it == sessions_.end()) {
            it = sessions_.emplace(config.id, std::move(*fresh)).first;
        } else {
            it->second = std::move(*fresh);
        }
    }
    auto answer = it->second->request(next_id_.fetch_add(1), method, std::move(params));
    if (!answer) {
        sessions_.erase(it);  // stops the server
        return fail(answer.error());
    }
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
    std::lock_guard guard(lock_);
    std::erase_if(sessions_, [&](const auto& entry) {
        for (const auto& id : keep) {
            if (id == entry.first) return false;
        }
        return true;
    });
}

void McpClient::stop(std::string_view server_id) {
    std::lock_guard guard(lock_);
    if (auto it = sessions_.find(server_id); it != sessions_.end()) sessions_.erase(it);
}

void McpClient::stop_all() {
    std::lock_guard guard(lock_);
    sessions_.clear();
}

int McpClient::pid_of(std::string_view server_id) {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(server_id);
    return it == sessions_.end() ? -1 : it->second->pid();
}

std::string McpClient::stderr_tail(std::string_view server_id) {
    std::lock_guard guard(lock_);
    auto it = sessions_.find(server_id);
    return it == sessions_.end() ? std::string() : it->second->stderr_tail();
}

McpClient& default_mcp_client() {
    static McpClient client;
    return client;
}

}  // namespace tolvaranix::mcp
