// The outbound side of a relay connection: every message the host sends to
// the cloud relay leaves as one WsEnvelope in one text frame through
// send_relay_envelope on a RelaySink.
//
// RelaySink is a shared handle on the write half of one connection. Senders
// take its lock first come, first served, so frames never interleave and one
// sender's messages leave in the order of its calls. The lock is held while
// the frame is put in line, not while it is written, so frames of several
// senders go out back to back. A send to a connection that has ended fails;
// the session's writer answers a send once its frame is in line, or, while
// too much already waits to be written, once it was written. A send failure
// reaches only the caller; nothing is queued for a later connection or
// retried.
//
// The current-sink slot holds the connected session's sink for senders that
// run apart from any request (background jobs, a cancelled waiting chat);
// send_relay_if_connected sends nothing when no session is connected.
//
// OrderedRelaySender is the one sender of a run or a turn: posting never
// waits for the network, and one drain thread sends the posts in order.
//
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tolvaranix::relay {

// The write half of one relay connection: writes one whole text frame (and
// flushes it) or answers the connection's error text.
class RelayWriter {
public:
    // Waits for the outcome of a frame put in line.
    using Pending = std::function<Status()>;

    virtual ~RelayWriter() = default;
    virtual Status write_text(std::string_view frame) = 0;
    // Puts the frame in line behind the ones put before and answers the wait
    // for its outcome; frames leave in the order they were put in line. A
    // writer that has no line writes at once.
    virtual Pending queue_text(std::string frame) {
        Status sent = write_text(frame);
        return [sent = std::move(sent)] { return sent; };
    }
    // Whether the connection has ended: no frame is written any more.
    virtual bool closed() const { return false; }
    // `ended` runs once, on the thread that ends the connection (at once
    // when it has ended). A writer that never ends keeps it unrun.
    virtual void when_closed(std::function<void()> ended) {
        if (closed()) ended();
    }
};

class RelaySink {
public:
    explicit RelaySink(std::shared_ptr<RelayWriter> writer);

    // One frame, under the sink's lock.
    Status send_text(std::string frame) const;
    // Whether both handles lead to the same connection.
    bool same_connection(const RelaySink& other) const { return shared_ == other.shared_; }
    // The connection's identity while any handle on it lives.
    const void* connection() const { return shared_.get(); }
    // Whether the connection has ended; see RelayWriter.
    bool closed() const;
    void when_closed(std::function<void()> ended) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

using RequestId = std::optional<std::string>;

Status send_relay_envelope(const RelaySink& sink, std::string_view type, nlohmann::json payload,
                           const RequestId& request_id);
// The same with a payload written once by json::write_value.
Status send_written_relay_envelope(const RelaySink& sink, std::string_view type, std::string_view payload_text,
                                   const RequestId& request_id);

// The current-sink slot. A session that ends clears only its own sink, so a
// stale session's end never empties the slot of the session that replaced it.
void set_relay_sink(std::optional<RelaySink> sink);
void clear_relay_sink_if(const RelaySink& ending);
std::optional<RelaySink> current_relay_sink();

// Sends on the connected session and drops the outcome; does nothing when no
// session is connected. Runs on the caller's thread.
void send_relay_if_connected(std::string_view type, nlohmann::json payload, const RequestId& request_id);

// "chat.delta" {"content": text}.
Status send_chat_delta(const RelaySink& sink, const RequestId& request_id, std::string_view text);

// "chat.queued" {"position": n, "waitingAhead": n - 1, never below 0}, on
// the caller's thread.
Status send_chat_queued(const RelaySink& sink, const RequestId& request_id, std::size_t queue_len);

// Spawned one-message senders; their send failures are dropped.
// "chat.agent.step" {"maxSteps": 10, "status", "step", "tool"}.
void send_chat_agent_step(RelaySink sink, RequestId request_id, std::uint32_t step, std::string tool,
                          std::string status);
// "chat.done" {} under the cancelled request's id, through the current sink.
void send_cancelled_chat_done(RequestId request_id);

struct OrderedSendOptions {
    // The first failed send drops every later post (a chat's answer pieces);
    // otherwise each post is tried on its own.
    bool stop_at_first_failure = false;
    // Once set, the post being sent and every later one are dropped.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

class OrderedRelaySender {
public:
    OrderedRelaySender(RelaySink sink, RequestId request_id, OrderedSendOptions options = {});
    // Waits for the posts made so far, like close_and_wait().
    ~OrderedRelaySender();
    OrderedRelaySender(const OrderedRelaySender&) = delete;
    OrderedRelaySender& operator=(const OrderedRelaySender&) = delete;

    // Never waits for the network. Posts after close_and_wait() are dropped.
    void post(std::string type, nlohmann::json payload) const;
    // "chat.delta" {"content": text}.
    void post_chat_delta(std::string text) const;
    // Returns once every earlier post was sent or dropped.
    void close_and_wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The answer to a request that finds its queue full (a handler lane, the
// chat queue).
inline constexpr std::string_view relay_busy_text = "Hôte occupé : trop de requêtes en attente";

// About the memory a parsed request payload holds: its texts, keys and
// nodes. What the queues between the relay and the handlers count.
std::size_t relay_payload_bytes(const nlohmann::json& payload);

}  // namespace tolvaranix::relay
