// What a window command that only checks and queues hands on when its call
// turns out to need long work: such a command runs on the control lane, so
// the long lane's slots never hold it up, and only the part that can last
// (a download of the embedding model) goes to the long lane, under that
// lane's own bound.
//
// One download of the embedding model runs at a time per way of starting the
// server (install allowed or not): a call that finds one running does not
// take a slot, it is answered with that download's outcome when it ends.
//
// Thread-safety: every member may be called from any thread. close() (the
// dispatcher's stop) refuses every later hand-over; downloads already handed
// over answer as their lane ends them.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/command_services.hpp"
#include "ollama/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

class LongWork : public std::enable_shared_from_this<LongWork> {
public:
    // `post` puts work on the long lane (false when it is full or ending);
    // `refusal` is what a call refused there is answered.
    using Post = std::function<bool(std::function<void()>& work, std::string label)>;
    LongWork(Post post, std::string refusal);

    // False, `work` dropped, once closed or when the lane has no room.
    bool post(std::function<void()> work, std::string label);
    void close();
    const std::string& refusal() const { return refusal_; }

    // `done` hears whether the embedding model is there: at once when the
    // server lists it, else when the running download (or a new one, on the
    // long lane) ends; a refused hand-over answers the refusal.
    using Done = std::function<void(const Status&)>;
    void ensure_embed_model(const CommandServices& services, const platform::Invocation& call,
                            ollama::Install install, Done done);

private:
    struct Download;
    void finish(std::size_t slot, const Status& outcome);

    std::string refusal_;
    std::mutex mutex_;  // guards: post_, waiting_
    Post post_;
    // The calls waiting for the download of each way, while one runs.
    std::array<std::optional<std::vector<Done>>, 2> waiting_;
};

}  // namespace tolvaranix::commands
