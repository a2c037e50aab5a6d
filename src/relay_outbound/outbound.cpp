#include "relay_outbound/outbound.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/nlohmann_json.hpp"

#include "base/runtime/runtime.hpp"
#include "records/relay.hpp"

namespace tolvaranix::relay {

// A first-come, first-served lock: tickets are served in the order they
// were drawn, so a sender that asked earlier always writes earlier. A sender
// with nobody ahead takes its turn with one atomic step and hands it on
// with another; the mutex and the wait are only for a sender that must wait.
struct RelaySink::Shared {
    std::shared_ptr<RelayWriter> writer;
    std::atomic<std::uint64_t> next_ticket{0};
    std::atomic<std::uint64_t> serving{0};
    std::mutex mutex;  // taken to wait for a turn, and to announce one to waiters
    std::condition_variable turn;
};

RelaySink::RelaySink(std::shared_ptr<RelayWriter> writer) : shared_(std::make_shared<Shared>()) {
    shared_->writer = std::move(writer);
}

Status RelaySink::send_text(std::string frame) const {
    Shared& s = *shared_;
    const std::uint64_t ticket = s.next_ticket.fetch_add(1);
    if (s.serving.load() != ticket) {
        std::unique_lock lock(s.mutex);
        s.turn.wait(lock, [&] { return s.serving.load() == ticket; });
    }
    RelayWriter::Pending pending = s.writer ? s.writer->queue_text(std::move(frame)) : RelayWriter::Pending([] {
        return Status(std::unexpected("Connexion au relais fermée"));
    });
    // Tickets drawn past ours wait: their turn is announced under the mutex,
    // so that none checks its turn between the step and the wake-up. The
    // step comes before the look at the tickets drawn (both sequentially
    // consistent): a sender that drew one and was not seen here sees the
    // step when it looks at its turn.
    const std::uint64_t served = s.serving.fetch_add(1) + 1;
    if (s.next_ticket.load() != served) {
        { std::lock_guard lock(s.mutex); }
        s.turn.notify_all();
    }
    return pending();
}

bool RelaySink::closed() const { return !shared_->writer || shared_->writer->closed(); }

void RelaySink::when_closed(std::function<void()> ended) const {
    if (!shared_->writer) {
        ended();
        return;
    }
    shared_->writer->when_closed(std::move(ended));
}

Status send_relay_envelope(const RelaySink& sink, std::string_view type, nlohmann::json payload,
                           const RequestId& request_id) {
    const records::WsEnvelope envelope{std::string(type), std::move(payload), request_id};
    return sink.send_text(records::write_ws_envelope(envelope));
}

Status send_written_relay_envelope(const RelaySink& sink, std::string_view type, std::string_view payload_text,
                                   const RequestId& request_id) {
    return sink.send_text(records::write_ws_envelope(type, payload_text, request_id));
}

namespace {

struct SinkSlot {
    std::mutex mutex;  // guards: sink; held only to copy the handle
    std::optional<RelaySink> sink;
};

SinkSlot& sink_slot() {
    // Empty until a relay session connects and sets its sink (set_relay_sink); its end clears it.
    static SinkSlot slot;
    return slot;
}

// Spawned senders run on the blocking pool: a write may wait on the network.
void spawn_send(std::function<void()> send) {
    runtime::host_runtime().spawn_blocking([send = std::move(send)](std::stop_token) { send(); });
}

}  // namespace

void set_relay_sink(std::optional<RelaySink> sink) {
    SinkSlot& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    slot.sink = std::move(sink);
}

void clear_relay_sink_if(const RelaySink& ending) {
    SinkSlot& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.sink && slot.sink->same_connection(ending)) slot.sink.reset();
}

std::optional<RelaySink> current_relay_sink() {
    SinkSlot& slot = sink_slot();
    std::lock_guard lock(slot.mutex);
    return slot.sink;
}

void send_relay_if_connected(std::string_view type, nlohmann::json payload, const RequestId& request_id) {
    auto sink = current_relay_sink();
    if (!sink) return;
    (void)send_relay_envelope(*sink, type, std::move(payload), request_id);
}

Status send_chat_delta(const RelaySink& sink, const RequestId& request_id, std::string_view text) {
    return send_relay_envelope(sink, "chat.delta", nlohmann::json{{"content", text}}, request_id);
}

Status send_chat_queued(const RelaySink& sink, const RequestId& request_id, std::size_t queue_len) {
    return send_relay_envelope(
        sink, "chat.queued",
        nlohmann::json{{"position", queue_len}, {"waitingAhead", queue_len > 0 ? queue_len - 1 : 0}}, request_id);
}

void send_chat_agent_step(RelaySink sink, RequestId request_id, std::uint32_t step, std::string tool,
                          std::string status) {
    nlohmann::json payload{{"maxSteps", 10u}, {"status", std::move(status)}, {"step", step}, {"tool", std::move(tool)}};
    spawn_send([sink = std::move(sink), request_id = std::move(request_id), payload = std::move(payload)] {
        (void)send_relay_envelope(sink, "chat.agent.step", payload, request_id);
    });
}

void send_cancelled_chat_done(RequestId request_id) {
    spawn_send([request_id = std::move(request_id)] {
        send_relay_if_connected("chat.done", nlohmann::json::object(), request_id);
    });
}

// The posts of one sender wait in a queue that one thread drains in order.
struct OrderedRelaySender::State {
    State(RelaySink s, RequestId id, OrderedSendOptions o)
        : sink(std::move(s)), request_id(std::move(id)), options(std::move(o)) {}

    const RelaySink sink;
    const RequestId request_id;
    const OrderedSendOptions options;

    std::mutex mutex;  // guards: queue, closed, stopped
    std::condition_variable changed;
    std::deque<std::pair<std::string, nlohmann::json>> queue;
    bool closed = false;
    bool stopped = false;
    std::thread drain;

    bool cancelled() const { return options.cancel && options.cancel->load(); }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return closed || !queue.empty(); });
            if (queue.empty()) return;
            auto [type, payload] = std::move(queue.front());
            queue.pop_front();
            if (stopped) continue;
            if (cancelled()) {
                stopped = true;
                continue;
            }
            lock.unlock();
            const Status sent = send_relay_envelope(sink, type, std::move(payload), request_id);
            lock.lock();
            if (!sent && options.stop_at_first_failure) stopped = true;
        }
    }
};

OrderedRelaySender::OrderedRelaySender(RelaySink sink, RequestId request_id, OrderedSendOptions options)
    : state_(std::make_shared<State>(std::move(sink), std::move(request_id), std::move(options))) {
    state_->drain = std::thread([state = state_] { state->run(); });
}

OrderedRelaySender::~OrderedRelaySender() { close_and_wait(); }

void OrderedRelaySender::post(std::string type, nlohmann::json payload) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->stopped) return;
        state_->queue.emplace_back(std::move(type), std::move(payload));
    }
    state_->changed.notify_one();
}

void OrderedRelaySender::post_chat_delta(std::string text) const {
    post("chat.delta", nlohmann::json{{"content", std::move(text)}});
}

void OrderedRelaySender::close_and_wait() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->changed.notify_one();
    if (state_->drain.joinable() && state_->drain.get_id() != std::this_thread::get_id()) state_->drain.join();
}

std::size_t relay_payload_bytes(const nlohmann::json& payload) {
    // A value's own node, plus what it owns on the heap.
    constexpr std::size_t node = sizeof(nlohmann::json);
    constexpr std::size_t map_entry = 64;  // a tree node with its key's string
    std::size_t bytes = node;
    if (payload.is_string()) {
        bytes += payload.get_ref<const std::string&>().size();
    } else if (payload.is_object()) {
        for (const auto& [key, value] : payload.items()) bytes += map_entry + key.size() + relay_payload_bytes(value);
    } else if (payload.is_array()) {
        for (const auto& value : payload) bytes += relay_payload_bytes(value);
    }
    return bytes;
}

}  // namespace tolvaranix::relay
