// The chat text channel: an unbounded channel of texts between the producers
// of one chat turn (a stream, the agent's step reporter) and the one
// forwarder that drains it in order.
//
// Sending never waits; a text sent after the receiver is gone is dropped
// without a word. The channel closes when the last sender is released (or
// close() is called), and recv() then answers none once it is empty.
// Thread-safe: senders and the receiver may live on any threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvaranix::providers {

namespace detail {
struct TextChannelState {
    std::mutex mutex;  // guards: queue, senders, receiver_gone
    std::condition_variable cv;
    std::deque<std::string> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

class TextSender {
public:
    TextSender() = default;
    explicit TextSender(std::shared_ptr<detail::TextChannelState> s) : state_(std::move(s)) { attach(); }
    TextSender(const TextSender& o) : state_(o.state_) { attach(); }
    TextSender(TextSender&& o) noexcept : state_(std::move(o.state_)) {}
    TextSender& operator=(TextSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~TextSender() { release(); }

    void send(std::string text) const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return;
            state_->queue.push_back(std::move(text));
        }
        state_->cv.notify_one();
    }
    // Lets go of the channel now (the destructor does the same).
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->cv.notify_all();
        state_.reset();
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::TextChannelState> state_;
};

class TextReceiver {
public:
    explicit TextReceiver(std::shared_ptr<detail::TextChannelState> s) : state_(std::move(s)) {}
    TextReceiver(TextReceiver&&) noexcept = default;
    TextReceiver& operator=(TextReceiver&&) noexcept = default;
    ~TextReceiver() { close(); }

    // The next text in order; none once every sender is gone and all was read.
    std::optional<std::string> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        std::string t = std::move(state_->queue.front());
        state_->queue.pop_front();
        return t;
    }
    // Stops listening: what waits is dropped, later sends too.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
    }

private:
    std::shared_ptr<detail::TextChannelState> state_;
};

inline std::pair<TextSender, TextReceiver> make_text_channel() {
    auto state = std::make_shared<detail::TextChannelState>();
    TextSender tx(state);
    return {std::move(tx), TextReceiver(std::move(state))};
}

}  // namespace tolvaranix::providers
