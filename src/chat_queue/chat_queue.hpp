// Chat sessions of the relay: every "chat.start" and "playbook.run" becomes a
// session that waits in one first-in first-out queue and is run by the one
// worker, one session at a time, each to its end. The worker is a thread of
// its own, so a relay handler that enqueues never waits for a session.
//
// Positions are exact: the queue holds the waiting requests only (the running
// one has left it), and a request that finds another one waiting is told its
// place with "chat.queued". "chat.cancel" removes a waiting request (the
// client then gets "chat.done") or raises the cancel flag of the running one.
// A request leaves the queue and has its flag registered in one step, so a
// cancel never falls between the two.
//
// A session's end is reported exactly once, whatever its body does: a turn or
// playbook that fails, is cancelled or throws still ends with one closing
// message, its flag unregistered and the active-session count lowered again.
//
// What waits is bounded in requests and in bytes of their payloads: a
// request that finds no room is answered at once with "chat.error" and the
// busy text, and its connection goes on. An empty queue takes any one
// request. A connection's waiting requests are dropped as soon as it ends
// (never run on a later connection), and a running session whose
// connection ended has its cancel flag raised.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the queue and the registry of running requests; it is held only for
// steps that never wait, and never while a service is called.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "lib/host_status.hpp"
#include "records/relay.hpp"
#include "relay_outbound/chat_messages.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::chat_queue {

enum class ChatSessionKind { chat, playbook };

// Set once to ask a running turn or playbook to stop; read without a lock.
using CancelFlag = relay::CancelFlag;

// The body of a session: sends its own pieces; an error text is the
// session's to report. A chat turn that succeeds has sent its own closing
// message already.
using SessionBody =
    std::function<Status(const records::WsEnvelope& request, const relay::RelaySink& sink, const CancelFlag& cancel)>;

struct ChatSessionServices {
    SessionBody run_relay_chat;  // required
    SessionBody run_playbook;    // required
    std::function<void()> emit_host_status;
    std::function<bool()> has_active_jobs;
    std::function<void(std::string_view event, nlohmann::json details)> append_client_event;
    // "job.cancel": true when a queued or running job was found.
    std::function<bool(std::string_view job_id)> cancel_job;

    // The product's: the activity log, the job registry and the host status,
    // around the two bodies the chat pipeline gives.
    static ChatSessionServices for_host(SessionBody run_relay_chat, SessionBody run_playbook);
};

struct ChatQueueEntry {
    relay::RequestId request_id;
    ChatSessionKind kind;
    records::WsEnvelope envelope;
    relay::RelaySink sink;
    std::size_t bytes = 0;  // counted against the queue's bound
};

// Requests waiting for the one worker. A turn takes seconds to minutes with
// a real model, so 32 waiting are already a long wait, while a web client
// keeps one or two in flight.
inline constexpr std::size_t chat_queue_max_requests = 32;
// Bytes of the waiting payloads, counted as relay_payload_bytes counts them:
// a "chat.start" with 200 messages of history of 2 000 characters each
// counts about 0.42 MiB, so 16 MiB holds 32 such long conversations.
inline constexpr std::size_t chat_queue_max_bytes = 16u << 20;

struct ChatQueueLimits {
    std::size_t max_requests = chat_queue_max_requests;
    std::size_t max_bytes = chat_queue_max_bytes;
};

class ChatSessions {
public:
    // `status` holds the count of active sessions: raised at a session's
    // start, lowered once at its end.
    explicit ChatSessions(ChatSessionServices services, lib::HostStatusCells& status = lib::host_status_cells(),
                          ChatQueueLimits limits = {});
    // Drops the waiting requests unrun and waits for the running session.
    ~ChatSessions();
    ChatSessions(const ChatSessions&) = delete;
    ChatSessions& operator=(const ChatSessions&) = delete;

    // Replaces the services; sessions that start later use the new ones.
    void configure(ChatSessionServices services);

    // Queues the session and answers the new queue length; from 2 on, the
    // client is told its position ("chat.queued", on the caller's thread).
    // A full queue answers the busy "chat.error" at once; a request that
    // came by a connection that has ended is dropped. Both answer 0.
    std::size_t enqueue_chat_request(ChatSessionKind kind, records::WsEnvelope request, relay::RelaySink sink);
    // 0 when refused (full, ended connection, or stopping).
    std::size_t push_chat_queue(ChatQueueEntry entry);
    std::size_t chat_queue_len() const;
    // Every waiting entry under that id (byte-wise); entries without an id
    // are never removed.
    bool remove_from_chat_queue(std::string_view request_id);

    // "chat.cancel"; only the envelope's requestId is read.
    void cancel_chat_request(const records::WsEnvelope& request);
    // "job.cancel": the payload's text "jobId", else the requestId.
    void handle_job_cancel(const records::WsEnvelope& request);

    // Removes the id only while it still holds `flag`.
    void unregister_chat_cancel(const relay::RequestId& request_id, const CancelFlag& flag);

    std::uint32_t active_sessions() const { return status_.active_sessions(); }
    // Nothing waits and no session runs.
    bool idle() const;
    // "host.status" {queueDepth, status} under a null requestId.
    Status send_host_status(const relay::RelaySink& sink) const;

private:
    struct Watch;
    void worker_loop();
    // The first request of a connection arranges that its end drops its
    // waiting requests and cancels its running one.
    void watch(const relay::RelaySink& sink);
    void connection_ended(const void* connection);
    void run_chat_session(const ChatQueueEntry& entry, const CancelFlag& cancel);
    ChatSessionServices services() const;

    mutable std::mutex services_mutex_;  // guards: services_
    ChatSessionServices services_;

    mutable std::mutex mutex_;  // guards: queue_, running_, busy_, stopping_, worker_
    std::condition_variable wake_;
    std::deque<ChatQueueEntry> queue_;
    std::map<std::string, CancelFlag, std::less<>> running_;
    bool busy_ = false;  // a session was popped and has not ended
    bool stopping_ = false;
    std::thread worker_;  // started by the first push
    const ChatQueueLimits limits_;
    std::size_t queued_bytes_ = 0;
    // The running session's connection and flag (while busy_).
    const void* running_connection_ = nullptr;
    CancelFlag running_flag_;
    // Shared with the end callbacks of the connections, which may run after
    // these sessions are gone.
    std::shared_ptr<Watch> watch_;

    lib::HostStatusCells& status_;
};

// The process's sessions, installed at start-up with the product's services
// (a second install replaces them); never destroyed, so a session still
// running at exit is not waited for. Using them before they are installed is
// a fault of the program and aborts.
void install_host_chat_sessions(ChatSessionServices services);
ChatSessions& host_chat_sessions();

// On the process's sessions.
std::size_t enqueue_chat_request(ChatSessionKind kind, records::WsEnvelope request, relay::RelaySink sink);
void cancel_chat_request(const records::WsEnvelope& request);
void handle_job_cancel(const records::WsEnvelope& request);
std::size_t chat_queue_len();

}  // namespace tolvaranix::chat_queue
