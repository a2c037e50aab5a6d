// Client of MCP tool servers over stdio: each configured server runs as a
// child process (no shell), and the two sides exchange newline-delimited
// JSON-RPC 2.0 on its standard input and output, protocol revision
// "2024-11-05" (both published reference servers accept it and echo it).
//
// One McpClient holds the table of running servers and the request id
// counter shared by every server. The table's own lock is held only to find
// or change an entry, never across I/O; each server has a lock of its own,
// held for its operation (start, initialization, request and wait), so a
// server that stops reading or answering holds nobody but its own callers,
// and those only up to their deadline. Writes go through a non-blocking pipe
// polled against the request's deadline: a server that does not take its
// request in time is stopped with the time-out text. The answer is an
// object whose "id" is the request's own number; anything else on the
// server's stdout (a bare value, no id, a null id, an id as text, a message
// that carries a "method", which is the server's own request or
// notification) is skipped, never taken as the answer.
// default_mcp_client() is the host's own; tests make their own with short
// timings.
//
// A server is stopped whenever its session is dropped (failed request,
// restart, removal from the settings, end of the client): its stdin is
// closed, it gets a grace period, then SIGTERM, then SIGKILL, and it is
// reaped. Its whole process group is signalled before the leader is reaped,
// so what a wrapper (npx, uvx) forked is ended even when the wrapper itself
// has already exited. Its stderr is drained by a thread of its own and only
// a bounded tail is kept, so a chatty server never blocks on a full pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/settings_parts.hpp"

namespace tolvaranix::mcp {

inline constexpr std::string_view protocol_version = "2024-11-05";
inline constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

struct McpTimings {
    std::chrono::milliseconds request_timeout{30'000};
    // After stdin is closed, and again after SIGTERM.
    std::chrono::milliseconds stop_grace{2'000};
};

// The checks of the configured command: trimmed, bare name, allow-listed.
Status check_mcp_command(std::string_view command);

class McpSession;
struct McpSlot;

class McpClient {
public:
    explicit McpClient(McpTimings timings = {});
    ~McpClient();  // stops every server
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    // The server's "tools" array (elements unchanged), empty when absent.
    Result<std::vector<nlohmann::json>> list_tools(const lib::McpServerConfig& config);
    // The server's "tools/call" result, unchanged.
    Result<nlohmann::json> call_tool(const lib::McpServerConfig& config, std::string_view tool,
                                     const nlohmann::json& arguments);

    // Stops the servers whose id is not in `keep` (removed or disabled ones).
    void retain_only(std::span<const std::string> keep);
    void stop_all();

    std::uint64_t next_request_id() const { return next_id_.load(); }

private:
    Result<nlohmann::json> run(const lib::McpServerConfig& config, std::string_view method,
                               nlohmann::json params);
    Result<std::unique_ptr<McpSession>> start(const lib::McpServerConfig& config);
    std::shared_ptr<McpSlot> slot_of(std::string_view server_id);
    static void drop(std::vector<std::shared_ptr<McpSlot>> slots, bool wait);

    McpTimings timings_;
    std::mutex table_lock_;  // guards sessions_ only; never held across I/O
    std::map<std::string, std::shared_ptr<McpSlot>, std::less<>> sessions_;
    std::atomic<std::uint64_t> next_id_{1};
};

McpClient& default_mcp_client();

}  // namespace tolvaranix::mcp
