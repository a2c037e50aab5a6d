/*
 * Holds the frames waiting for one page's event stream and hands them out piece by piece. The
 * writer alternates next(), which gives a view of what may go now, and sent(), which records how
 * much the stream took; no other call may change the queue between the two. replaceable_ keeps
 * iterators into frames_, which a std::list leaves valid while other frames come and go. A frame
 * leaves through drop() or clear(), which keep bytes_ and replaceable_ in step with the list.
 */
#include "platform/shell/event_outbox.hpp"

#include <algorithm>
#include <utility>

#include "base/nlohmann_json.hpp"

namespace tolvaranix::platform {
namespace {

std::string text_field(const nlohmann::json& payload, const char* name) {
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t cost(std::string_view bytes, std::string_view key) { return bytes.size() + key.size() + kEventFrameCost; }

}  // namespace

std::optional<EventKey> progress_key(std::string_view event, std::string_view payload_json) {
    if (event == "host-status") return EventKey{std::string(event), true};
    const bool job = event == "background-job-update";
    const bool model = event == "ollama-progress";
    if (!job && !model) return std::nullopt;
    // Parsed without exceptions: malformed text gives a discarded value, which is no object, so
    // the event is simply not coalesced.
    const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    if (job) {
        std::string id = text_field(payload, "id");
        if (id.empty()) return std::nullopt;
        return EventKey{std::string(event) + '\n' + id, true};
    }
    // A step line shares the key of the figures but is not replaceable: it removes the unsent
    // figure of its phase and model, then stays in the queue itself.
    auto bytes = payload.find("bytesDownloaded");
    const bool figure = bytes != payload.end() && bytes->is_number();
    return EventKey{std::string(event) + '\n' + text_field(payload, "phase") + '\n' + text_field(payload, "currentModel"),
                    figure};
}

EventOutbox::EventOutbox(ResyncFrames resync, std::size_t byte_bound, std::size_t in_flight, std::size_t read_step)
    : resync_(std::move(resync)), byte_bound_(byte_bound), in_flight_(in_flight), read_step_(read_step) {}

void EventOutbox::push(std::string frame, const EventKey& key) {
    if (frame.empty()) return;
    if (!key.key.empty()) {
        if (auto it = replaceable_.find(key.key); it != replaceable_.end()) {
            const auto old = it->second;
            if (under_way_ > 0 && old == frames_.begin()) {
                // Its first bytes are in the stream: it goes out whole.
                bytes_ -= old->key.size();
                old->key.clear();
                replaceable_.erase(it);
            } else {
                drop(old);
            }
        }
    }
    const std::string kept = key.replaceable ? key.key : std::string();
    bytes_ += cost(frame, kept);
    frames_.push_back(Frame{std::move(frame), kept});
    if (!kept.empty()) replaceable_[kept] = std::prev(frames_.end());
    bound();
}

void EventOutbox::push_front(std::string bytes) {
    if (bytes.empty()) return;
    auto at = under_way_ > 0 ? std::next(frames_.begin()) : frames_.begin();
    bytes_ += cost(bytes, {});
    frames_.insert(at, Frame{std::move(bytes), {}});
}

std::string_view EventOutbox::next() {
    // page_read() keeps read_ at or below written_, so this cannot wrap. With 200000 bytes
    // written, 100000 read and a limit of 262144, room is 162144.
    const std::uint64_t unread = written_ - read_;
    if (unread >= in_flight_) return {};
    const std::size_t room = static_cast<std::size_t>(in_flight_ - unread);
    if (under_way_ > 0) return std::string_view(frames_.front().bytes).substr(under_way_, room);
    if (ask_due_) return kEventAskLine.substr(ask_under_way_, room);
    if (resync_due_) {
        // Cleared before the call, so one resync answers for all the drops so far.
        resync_due_ = false;
        if (std::string frames = resync_ ? resync_() : std::string(); !frames.empty()) {
            bytes_ += cost(frames, {});
            frames_.push_front(Frame{std::move(frames), {}});
        }
    }
    if (frames_.empty()) return {};
    return std::string_view(frames_.front().bytes).substr(0, room);
}

void EventOutbox::sent(std::size_t n) {
    // The same test as in next(), so the bytes are credited to the ask line that next() gave.
    if (under_way_ == 0 && ask_due_) {
        written_ += n;
        ask_under_way_ += n;
        if (ask_under_way_ < kEventAskLine.size()) return;
        ask_due_ = false;
        ask_under_way_ = 0;
        // The ask counts as answered once the page has read up to its end: sent after 1000 bytes,
        // the two-byte line sets 1002.
        asked_to_ = written_;
        return;
    }
    if (frames_.empty()) return;
    written_ += n;
    under_way_ += n;
    if (under_way_ < frames_.front().bytes.size()) return;
    under_way_ = 0;
    drop(frames_.begin());
}

void EventOutbox::new_stream() {
    written_ = read_ = asked_to_ = 0;
    ask_due_ = false;
    ask_under_way_ = 0;
}

void EventOutbox::page_read(std::uint64_t total) {
    // Reports are separate requests: a late, smaller total must not take read_ back.
    read_ = std::max(read_, std::min(total, written_));
    if (read_ >= asked_to_) asked_to_ = 0;
}

void EventOutbox::ask() {
    if (ask_due_ || asked_to_ != 0) return;
    ask_due_ = true;
}

bool EventOutbox::owes_answer() const { return asked_to_ != 0 || written_ - read_ >= read_step_; }

// written_ and read_ stay, as they belong to the stream; new_stream() resets them.
void EventOutbox::clear() {
    frames_.clear();
    replaceable_.clear();
    bytes_ = 0;
    under_way_ = 0;
    resync_due_ = false;
    ask_due_ = false;
    ask_under_way_ = 0;
    asked_to_ = 0;
}

void EventOutbox::drop(std::list<Frame>::iterator it) {
    bytes_ -= cost(it->bytes, it->key);
    if (!it->key.empty()) replaceable_.erase(it->key);
    frames_.erase(it);
}

// The oldest go first; the frame under way stays.
void EventOutbox::bound() {
    // A frame larger than the whole bound is dropped by its own push, leaving the resync in its
    // place.
    while (bytes_ > byte_bound_) {
        auto oldest = frames_.begin();
        if (under_way_ > 0 && oldest != frames_.end()) ++oldest;
        if (oldest == frames_.end()) return;
        drop(oldest);
        resync_due_ = true;
    }
}

}  // namespace tolvaranix::platform
