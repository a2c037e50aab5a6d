// The relay connection's hand-over of request frames to the dispatch.
//
// Thread-safety: push(), full() and set_reader_waiting() belong to the
// connection's event loop; close() may be called from the loop's thread
// once or more; the parsing thread is the dispatcher's own.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "records/relay.hpp"
#include "relay/session/relay_session.hpp"
#include "relay/session/ws_frames.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay {

// What may wait for the dispatch: past either bound the reader stops
// reading, so the relay's sends back up in TCP until the dispatch catches
// up (it never waits for a handler, so that is soon). Measured here, a flood
// of 10 000 small requests is parsed and handed on in about 5 ms, so 1024 of
// them wait well under a millisecond; the bytes hold one largest upload.
constexpr std::size_t dispatch_queued_messages = 1024;
constexpr std::size_t dispatch_queued_bytes = 16u << 20;
// Messages up to this size are parsed and dispatched on the event loop
// itself while nothing waits for the parsing thread: a web client's window
// of requests in flight costs no hand-over between threads. At most 64 per
// read (measured here: 2–5 µs each with a quick handler, so a pong waits
// well under a millisecond), so a flood goes to the parsing thread.
constexpr std::size_t inline_message_bytes = 16 * 1024;
constexpr std::size_t inline_messages_per_read = 64;

// Request frames reach the dispatch in the order they came, always on the
// event loop's thread, so every handler thread is made at the loop's own
// priority (a thread takes its maker's niceness). Large frames, and those
// behind them, are parsed first on a thread of the session's own at a lower
// priority, so parsing never holds up the loop (pongs, ticks and writes go
// on meanwhile); the loop then only hands the parsed requests on.
class FrameDispatcher {
public:
    using Post = std::function<void(std::function<void()>)>;

    // `to_loop` runs a function on the event loop. `invalid_text` runs (on
    // the loop) for a message that is not UTF-8, which ends the connection;
    // nothing after it is dispatched. `room` runs (on the loop) once the
    // queue has room again after the reader found it full.
    FrameDispatcher(const RelaySessionServices& services, RelaySink sink, std::shared_ptr<ws::MessagePool> pool,
                    Post to_loop, std::function<void()> invalid_text, std::function<void()> room)
        : services_(services),
          sink_(std::move(sink)),
          pool_(std::move(pool)),
          to_loop_(std::move(to_loop)),
          invalid_text_(std::move(invalid_text)),
          room_(std::move(room)),
          thread_([this] { run(); }) {}
    ~FrameDispatcher() { close(); }

    // From the loop: every message of `messages` (left empty), in order;
    // false when one dispatched here was not UTF-8 (the connection must
    // end). The parsing thread is woken only when it sleeps, and one
    // hand-over takes all that a read brought.
    bool push(std::vector<ws::MessageBuffer>& messages, std::size_t& inline_budget) {
        std::size_t i = 0;
        // Nothing in line or being parsed: what comes now is next.
        for (; i < messages.size() && inline_budget > 0 && pending_messages_.load() == 0 &&
               messages[i].size() <= inline_message_bytes;
             ++i) {
            --inline_budget;
            bool invalid = false;
            auto envelope = parse(messages[i], invalid);
            if (invalid) {
                messages.clear();
                return false;
            }
            if (envelope) services_.dispatch(std::move(*envelope), RelaySink(sink_));
        }
        if (i == messages.size()) {
            messages.clear();
            return true;
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                messages.clear();
                return true;
            }
            for (; i < messages.size(); ++i) {
                // A message lent by the reader's buffer outlives it here. With
                // no memory for its copy it is dropped, as the parsing
                // thread would fail on it too.
                if (!messages[i].own()) continue;
                pending_messages_.fetch_add(1);
                pending_bytes_.fetch_add(messages[i].size());
                queue_.push_back(std::move(messages[i]));
            }
            wake = sleeping_;
            sleeping_ = false;
        }
        messages.clear();
        if (wake) changed_.notify_one();
        return true;
    }

    // Whether the reader should stop until room() runs.
    bool full() const {
        return pending_messages_.load() >= dispatch_queued_messages || pending_bytes_.load() >= dispatch_queued_bytes;
    }
    // The reader waits for room (true) or goes on (false).
    void set_reader_waiting(bool waiting) { reader_waiting_ = waiting; }

    // Nothing more is parsed or dispatched; what waits is dropped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            dropped_.store(true);
        }
        changed_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    // The message's envelope, or an error for a frame that is not one
    // (dropped without a word); `invalid` is set when it is not UTF-8.
    Result<records::WsEnvelope> parse(ws::MessageBuffer& message, bool& invalid) {
        const std::string_view frame = message.view();
        // The reader checks the UTF-8 of every text it parses and refuses
        // any other byte above 0x7F, so only a frame it refused needs a pass
        // of its own to tell bad text from a frame that is not an envelope.
        auto envelope = records::read_ws_envelope(frame);
        if (!envelope && !base::is_valid_utf8(frame)) invalid = true;
        // A large message's buffer serves the next one.
        else pool_->give(std::move(message));
        return envelope;
    }

    // On the loop: a chunk parsed by the thread, `count` messages of `bytes`.
    void deliver(std::vector<records::WsEnvelope>& envelopes, std::size_t count, std::size_t bytes, bool invalid) {
        if (!dropped_.load())
            for (auto& envelope : envelopes) services_.dispatch(std::move(envelope), RelaySink(sink_));
        envelopes.clear();
        pending_bytes_.fetch_sub(bytes);
        pending_messages_.fetch_sub(count);
        if (invalid) {
            dropped_.store(true);
            invalid_text_();
        }
        if (reader_waiting_ && !full()) {
            reader_waiting_ = false;
            room_();
        }
    }

    void run() {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ws::bulk_nice);
        // Handed to the loop this many at a time, so a flood's dispatch is
        // spread between the loop's other work.
        constexpr std::size_t chunk = 64;
        std::deque<ws::MessageBuffer> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!closed_ && queue_.empty()) {
                sleeping_ = true;
                changed_.wait(lock);
            }
            sleeping_ = false;
            if (queue_.empty()) return;
            batch.swap(queue_);
            lock.unlock();
            std::vector<records::WsEnvelope> envelopes;
            std::size_t count = 0, bytes = 0;
            bool invalid = false;
            const auto hand_over = [&] {
                if (count == 0) return;
                to_loop_([this, envelopes = std::move(envelopes), count, bytes, invalid]() mutable {
                    deliver(envelopes, count, bytes, invalid);
                });
                envelopes = {};
                count = bytes = 0;
            };
            for (auto& message : batch) {
                ++count;
                bytes += message.size();
                if (!invalid && !dropped_.load()) {
                    auto parsed = parse(message, invalid);
                    if (parsed && !invalid) envelopes.push_back(std::move(*parsed));
                }
                message = ws::MessageBuffer();
                if (count == chunk) hand_over();
            }
            hand_over();
            batch.clear();
            lock.lock();
        }
    }

    const RelaySessionServices& services_;
    const RelaySink sink_;
    const std::shared_ptr<ws::MessagePool> pool_;
    const Post to_loop_;
    const std::function<void()> invalid_text_;
    const std::function<void()> room_;
    std::mutex mutex_;  // guards: queue_, closed_, sleeping_
    std::condition_variable changed_;
    std::deque<ws::MessageBuffer> queue_;
    bool closed_ = false;
    bool sleeping_ = false;
    // A stop or bad text: what is still in line is not dispatched.
    std::atomic<bool> dropped_{false};
    // Messages in line, being parsed or not yet handed on, and their bytes.
    std::atomic<std::size_t> pending_messages_{0};
    std::atomic<std::size_t> pending_bytes_{0};
    bool reader_waiting_ = false;  // the loop's own
    std::thread thread_;
};

}  // namespace tolvaranix::relay
