// The relay request dispatch: every envelope the session reads comes here.
//
// The 36 request types that web clients send are recognised by their exact
// "type" bytes (no trimming, no case folding, no prefix); anything else is
// dropped without a reply. Five types run in place, on the session's thread:
// "chat.start" and "playbook.run" join the chat queue, "chat.cancel" and
// "job.cancel" raise flags, "relay.web_clients" stores the viewer count. The
// other 31 are handed to the handler pool and the dispatch returns at once.
//
// The handler pool has one lane per request family (knowledge bases, uploads,
// model pulls, terminal runs, MCP calls...). A lane runs at most a few
// handlers at once on threads of its own, made when work waits and ended
// after a while without any; what finds every thread of its lane busy waits
// in the lane's queue. So a slow handler (a pull, a 10 MiB upload, a 600 s
// terminal run) holds only a thread of its own lane: the session loop, its
// pongs and ticks, and the requests of every other family go on. The shared
// blocking pool of the runtime is never used.
//
// What waits is bounded, in requests and in bytes of their payloads, per
// lane and over all lanes: a request that finds no room is answered at once
// with its family's error type and "Hôte occupé : trop de requêtes en
// attente", and the session goes on. A lane with nothing waiting takes any
// one request, so the largest upload always fits. Requests of a connection
// that has ended are not started: those still waiting are dropped as soon as
// it ends, never answered on a later connection.
//
// The handlers come from a table that the wiring fills: a type whose entry
// is still empty is matched (so it never looks unknown) and its request is
// dropped with one line on stderr. A handler installed as quick (one that
// only reads what is in memory and sends one small reply: no disk, no
// network, no lock held by slow work) runs on the dispatching thread like
// the in-place types, so its reply costs no hand-over between threads.
//
// Thread-safety: dispatch() may be called from any thread and never waits
// for a handler; set_handler() may be called at any time (a request already
// handed to its lane keeps the handler it was given).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "records/relay.hpp"
#include "relay_outbound/outbound.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::relay {

enum class RelayRequestType : std::uint8_t {
    model_pull,
    context_list,
    context_create,
    context_delete,
    context_status,
    context_upload,
    context_chunks,
    terminal_exec,
    pr_review,
    project_list,
    project_open,
    inline_edit_preview,
    inline_edit_apply,
    patch_preview,
    patch_apply,
    history_list,
    history_get,
    history_save,
    history_delete,
    history_fork,
    history_branches,
    memory_list,
    memory_add,
    memory_delete,
    memory_set_enabled,
    playbook_list,
    job_start,
    job_list,
    mcp_list,
    mcp_tools,
    mcp_call,
    chat_start,
    playbook_run,
    chat_cancel,
    job_cancel,
    relay_web_clients,
};

inline constexpr std::size_t relay_request_type_count = 36;

// The type's text as clients send it.
std::string_view relay_request_type_text(RelayRequestType type);
// Byte for byte; never allocates.
std::optional<RelayRequestType> match_relay_request_type(std::string_view type);
// The five types handled before the session reads its next frame.
bool runs_in_place(RelayRequestType type);
// The error type of the type's family ("context.error"...); "playbook.list"
// belongs to the memory family. Empty for the five in-place types.
std::string_view relay_error_type(RelayRequestType type);


// The families whose handlers share a lane of the pool.
enum class RelayLane : std::uint8_t {
    model_pull,
    context,
    upload,
    terminal,
    review,
    project,
    inline_edit,
    patch,
    history,
    memory,
    playbook,
    job,
    mcp,
};
inline constexpr std::size_t relay_lane_count = 13;
RelayLane relay_lane_of(RelayRequestType type);

// A handler owns its copy of the request and of the session's sink: both are
// handed over (moved into a by-value parameter once, not once per layer).
using RelayHandler = std::function<void(records::WsEnvelope&& envelope, RelaySink&& sink)>;

// Where a handler runs: on a thread of its family's lane, or, for a quick
// one (see above), on the thread that dispatches.
enum class RelayHandlerPlace : std::uint8_t { lane, dispatch_thread };

// Requests waiting in one lane. Measured on this machine (bench_relay), the
// host answers 45 000–85 000 pipelined "playbook.list" a second, so a full
// lane of cheap requests is cleared in 3–6 ms, while a web client keeps only
// a few requests in flight. A waiting request holds a few hundred bytes
// besides its payload.
inline constexpr std::size_t relay_lane_queued_requests = 256;
// Bytes of the payloads waiting in one lane: two 10 MiB uploads as the relay
// sends them (base64, 13.4 MiB each as parsed text).
inline constexpr std::size_t relay_lane_queued_bytes = 32u << 20;
// Bytes waiting over all lanes together.
inline constexpr std::size_t relay_pool_queued_bytes = 64u << 20;


struct RelayPoolLimits {
    // Handlers of one lane running at once.
    std::array<std::uint8_t, relay_lane_count> threads = [] {
        std::array<std::uint8_t, relay_lane_count> t{};
        t.fill(4);
        // Each upload holds its whole file in memory.
        t[static_cast<std::size_t>(RelayLane::upload)] = 2;
        return t;
    }();
    // A lane's thread that found no work for this long ends.
    std::chrono::milliseconds idle_exit{30000};
    // What may wait, per lane and in all (see the constants above).
    std::size_t lane_queued_requests = relay_lane_queued_requests;
    std::size_t lane_queued_bytes = relay_lane_queued_bytes;
    std::size_t pool_queued_bytes = relay_pool_queued_bytes;
};

// What a task is counted as while it waits.
struct RelayTaskTag {
    const void* session = nullptr;  // RelaySink::connection() of its request
    std::size_t bytes = 0;
};

// Bounded lanes of threads, each with its own first-in first-out queue.
class RelayHandlerPool {
public:
    explicit RelayHandlerPool(RelayPoolLimits limits = {});
    // Drops what still waits, then waits for the running handlers.
    ~RelayHandlerPool();
    RelayHandlerPool(const RelayHandlerPool&) = delete;
    RelayHandlerPool& operator=(const RelayHandlerPool&) = delete;

    // Never waits for a handler. False, with the task dropped, when the lane
    // (or the pool) has no room for it or the pool is ending. A task that
    // throws is reported on stderr.
    bool post(RelayLane lane, std::function<void()> task, RelayTaskTag tag = {});
    // The waiting tasks of that session are dropped (running ones go on).
    void drop_session(const void* session);

    struct Lane;  // opaque: a lane's queue and threads

private:
    std::array<std::shared_ptr<Lane>, relay_lane_count> lanes_;
};

struct RelayDispatchOptions {
    RelayPoolLimits limits{};
    RelayState* flags = nullptr;                  // none: the process's
    std::function<void()> emit_host_status;       // none: the host's
};

class RelayDispatcher {
public:
    explicit RelayDispatcher(RelayDispatchOptions options = {});
    ~RelayDispatcher();
    RelayDispatcher(const RelayDispatcher&) = delete;
    RelayDispatcher& operator=(const RelayDispatcher&) = delete;

    void set_handler(RelayRequestType type, RelayHandler handler, RelayHandlerPlace place = RelayHandlerPlace::lane);
    void dispatch(records::WsEnvelope envelope, RelaySink sink);

private:
    void set_web_clients(const nlohmann::json& payload);
    struct Entry;
    const Entry* handler(RelayRequestType type) const;
    // The first request of a connection arranges that its waiting work is
    // dropped when it ends.
    void watch(const RelaySink& sink);

    struct Table;
    struct Sessions;
    std::unique_ptr<Table> table_;
    RelayState& flags_;
    std::function<void()> emit_host_status_;
    RelayHandlerPool pool_;
    std::shared_ptr<Sessions> sessions_;
};

// The "relay.web_clients" count: a JSON integer from 0 up, taken modulo
// 2^32; anything else (negative, fractional, a text, null, missing) is 0.
std::uint32_t read_web_clients_count(const nlohmann::json& payload);

// The process's dispatcher; never destroyed, so handlers still running at
// exit are not waited for.
RelayDispatcher& host_relay_dispatcher();

// The session's entry, on the process's dispatcher.
void dispatch_relay_request(records::WsEnvelope envelope, RelaySink sink);

}  // namespace tolvaranix::relay
