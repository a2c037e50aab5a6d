// The write half of a relay connection as RelaySink holders see it: the
// frames waiting for the connection's writer, in order, and whoever waits
// for their outcome.
//
// Thread-safety: every member may be called from any thread unless its
// comment names the event loop or the writer; one mutex guards the line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "relay_outbound/outbound.hpp"

namespace tolvaranix::relay {

// Bytes in line for the relay up to which a sender does not wait for its
// frame's write; past them the reader stops reading as well, so a relay that
// stops reading its answers stops being read (until the write deadline ends
// the connection) and neither what it sends nor what answers it piles up.
constexpr std::size_t outbox_wait_bytes = 1024 * 1024;

// One frame waiting for the writer, with whoever waits for its outcome
// (none: `done` is empty).
struct OutFrame {
    std::string text;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(Status)> done;

    void settle(Status outcome) {
        if (done) done(std::move(outcome));
    }
};

// The write half of the session as RelaySink holders see it.
class Outbox final : public RelayWriter {
public:
    Outbox(std::chrono::milliseconds write_timeout, std::thread::id io_thread)
        : write_timeout_(write_timeout), io_thread_(io_thread) {}

    Status write_text(std::string_view frame) override { return queue_text(std::string(frame))(); }

    // Called from any thread. A frame put in line while the line holds no
    // more than `outbox_wait_bytes` is not waited for: a handler's reply
    // never holds its thread until it is written, so the frames of many
    // handlers leave together. Past that, the sender waits for its frame's
    // write (answered by the writer within the write deadline), which holds
    // back whoever sends faster than the relay reads. From the event loop's
    // own thread the frame is never waited for (the loop would wait for
    // itself). A connection that has ended refuses the frame at once.
    Pending queue_text(std::string frame) override {
        const bool own_loop = std::this_thread::get_id() == io_thread_;
        std::shared_ptr<Waiter> waiter;
        const Queued queued =
            push(std::move(frame), own_loop ? nullptr : &waiter, own_loop ? unbounded : outbox_wait_bytes, own_loop);
        if (queued == Queued::refused) return [text = closed_text()] { return Status(fail(text)); };
        if (queued == Queued::free) return [] { return Status{}; };
        return [waiter, limit = write_timeout_ + std::chrono::seconds(2)]() -> Status {
            std::unique_lock lock(waiter->mutex);
            // The margin covers a loop late in answering: no caller waits much
            // longer than the deadline.
            if (!waiter->cv.wait_for(lock, limit, [&] { return waiter->result.has_value(); }))
                return fail("Délai d'écriture dépassé vers le relais");
            return *waiter->result;
        };
    }

    // From the event loop: queued, `done` runs on the loop with the outcome.
    bool push(std::string text, std::function<void(Status)> done) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        put(std::move(text), std::move(done));
        return true;
    }

    // From the writer: true when nothing is in line, and the next frame wakes it.
    bool writer_sleeps() {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || closed_) return false;
        writer_asleep_ = true;
        return true;
    }

    // From the event loop, while its own handlers answer a pass of
    // requests: no frame wakes the writer until end_hold(), which the loop
    // calls once the pass is over.
    void hold_wakes(std::chrono::steady_clock::time_point pass_began) {
        std::lock_guard lock(mutex_);
        holding_ = true;
        loop_time_ = pass_began;
    }

    // The end of hold_wakes(). With `take`, the frames in line no larger
    // than `max_frame`, in order and up to `max_bytes` in all, are moved
    // there (the loop writes them itself); the writer is woken for any
    // frame left. True when frames are left in line.
    bool end_hold(std::vector<OutFrame>* take, std::size_t max_bytes, std::size_t max_frame) {
        std::lock_guard lock(mutex_);
        holding_ = false;
        if (closed_) return false;
        if (take) take_frames(*take, max_bytes, max_frame);
        if (queue_.empty()) return false;
        wake_writer();
        return true;
    }

    // Bytes of the frames in line.
    std::size_t queued_bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

    void open(std::function<void()> kick) {
        std::lock_guard lock(mutex_);
        kick_ = std::move(kick);
    }

    // The frames in line, in order, up to `max_bytes` (at least one).
    void pop_batch(std::vector<OutFrame>& out, std::size_t max_bytes) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        take_frames(out, max_bytes, unbounded);
    }

    // No frame is taken any more; those waiting are answered with `why`,
    // then the end callbacks run.
    void close(const std::string& why) {
        std::deque<OutFrame> left;
        std::vector<std::function<void()>> ended;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            closed_now_.store(true, std::memory_order_release);
            close_text_ = why;
            kick_ = nullptr;
            left.swap(queue_);
            bytes_ = 0;
            ended.swap(on_close_);
        }
        for (auto& f : left) f.settle(fail(why));
        for (auto& f : ended) f();
    }

    // Asked once per request by the dispatch: no lock.
    bool closed() const override { return closed_now_.load(std::memory_order_acquire); }

    void when_closed(std::function<void()> ended) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                on_close_.push_back(std::move(ended));
                return;
            }
        }
        ended();
    }

private:
    std::string closed_text() const {
        std::lock_guard lock(mutex_);
        return close_text_.empty() ? std::string("Connexion au relais fermée") : close_text_;
    }

    const std::chrono::milliseconds write_timeout_;
    const std::thread::id io_thread_;
    mutable std::mutex mutex_;  // guards: queue_, bytes_, writer_asleep_, holding_, loop_time_, closed_, close_text_, kick_, on_close_
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Status> result;
    };
    enum class Queued { refused, free, waits };
    static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

    // A sender's frame: waited for only when the line then holds more than
    // `wait_over` bytes, and only then is `waiter` (null for a sender that
    // never waits) given a waiter.
    Queued push(std::string text, std::shared_ptr<Waiter>* waiter, std::size_t wait_over, bool own_loop) {
        std::lock_guard lock(mutex_);
        if (closed_) return Queued::refused;
        const bool waits = waiter && bytes_ + text.size() > wait_over;
        if (!waits) {
            put(std::move(text), {}, own_loop);
            return Queued::free;
        }
        *waiter = std::make_shared<Waiter>();
        put(std::move(text), [waiter = *waiter](Status sent) {
            std::lock_guard lock(waiter->mutex);
            waiter->result = std::move(sent);
            waiter->cv.notify_all();
        });
        return Queued::waits;
    }

    // With the lock held. A frame the loop puts in line during a pass takes
    // the time its pass began (given to hold_wakes), which is at most a pass
    // early: its deadline never comes later than due.
    void put(std::string text, std::function<void(Status)> done, bool own_loop = false) {
        bytes_ += text.size();
        const auto now = own_loop && holding_ ? loop_time_ : std::chrono::steady_clock::now();
        queue_.push_back({std::move(text), now + write_timeout_, std::move(done)});
        // A busy writer takes it on its next pass: only a sleeping one is
        // woken, and not while the loop holds the wakes (it looks at the
        // line itself when its pass ends).
        if (!holding_) wake_writer();
    }

    // With the lock held: the frames in line, in order, up to `max_bytes` in
    // all (at least one), each no larger than `max_frame`.
    void take_frames(std::vector<OutFrame>& out, std::size_t max_bytes, std::size_t max_frame) {
        std::size_t bytes = 0;
        while (!queue_.empty() && queue_.front().text.size() <= max_frame &&
               (out.empty() || bytes + queue_.front().text.size() <= max_bytes)) {
            bytes += queue_.front().text.size();
            bytes_ -= queue_.front().text.size();
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }

    // With the lock held.
    void wake_writer() {
        if (writer_asleep_ && kick_) {
            writer_asleep_ = false;
            kick_();
        }
    }

    std::deque<OutFrame> queue_;
    std::size_t bytes_ = 0;
    bool writer_asleep_ = true;
    bool holding_ = false;
    std::atomic<bool> closed_now_{false};  // closed_, for readers without the lock
    std::chrono::steady_clock::time_point loop_time_{};  // while holding_: when the loop's pass began
    std::vector<std::function<void()>> on_close_;
    bool closed_ = false;
    std::string close_text_;
    std::function<void()> kick_;
};

}  // namespace tolvaranix::relay
