// RecordingRelayWriter: the write half of a relay connection for tests. It
// keeps every frame it was given, can fail from the n-th frame on, and can
// hold writes until released, so tests see exactly what left and in which
// order. make_recording_sink() gives a RelaySink on a fresh recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "relay_outbound/outbound.hpp"
#include "support/stuck_work.hpp"

namespace tolvaranix::testing {

class RecordingRelayWriter final : public relay::RelayWriter {
public:
    Status write_text(std::string_view frame) override {
        std::unique_lock lock(mutex_);
        // Bounded: a test that failed while holding still lets its writers end.
        if (!changed_.wait_for(lock, kStuckWorkDeadline, [&] { return !held_; }))
            ADD_FAILURE() << "une écriture retenue n'a jamais été relâchée";
        ++attempts_;
        if (fail_from_ && attempts_ >= *fail_from_) return std::unexpected(std::string("connexion fermée"));
        frames_.emplace_back(frame);
        changed_.notify_all();
        return {};
    }

    // Frames written so far, as text and parsed.
    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<nlohmann::json> envelopes() const {
        std::vector<nlohmann::json> out;
        for (const auto& f : frames()) out.push_back(nlohmann::json::parse(f));
        return out;
    }
    // The 1-based attempt from which every write fails.
    void fail_from(std::size_t attempt) {
        std::lock_guard lock(mutex_);
        fail_from_ = attempt;
    }
    void hold(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        changed_.notify_all();
    }
    // Waits until `count` frames were written; false after `limit` (room for a loaded machine).
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> frames_;
    std::size_t attempts_ = 0;
    std::optional<std::size_t> fail_from_;
    bool held_ = false;
};

// A connection that the test ends: frames kept while it is open, refused
// once it has ended; its end callbacks run on the thread that ends it.
class EndingRelayWriter final : public relay::RelayWriter {
public:
    Status write_text(std::string_view frame) override {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(std::string("Connexion au relais fermée"));
        frames_.emplace_back(frame);
        return {};
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void when_closed(std::function<void()> ended) override {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                ended_.push_back(std::move(ended));
                return;
            }
        }
        ended();
    }
    void end() {
        std::vector<std::function<void()>> ended;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            ended.swap(ended_);
        }
        for (auto& f : ended) f();
    }
    std::vector<std::string> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<nlohmann::json> envelopes() const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& f : frames_) out.push_back(nlohmann::json::parse(f));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    std::vector<std::function<void()>> ended_;
    bool closed_ = false;
};

struct RecordingSink {
    std::shared_ptr<RecordingRelayWriter> writer = std::make_shared<RecordingRelayWriter>();
    relay::RelaySink sink{writer};
};

inline RecordingSink make_recording_sink() { return {}; }

}  // namespace tolvaranix::testing
