#include "commands/long_work.hpp"

#include <utility>

#include "commands/prepare_steps.hpp"

namespace tolvaranix::commands {

LongWork::LongWork(Post post, std::string refusal) : refusal_(std::move(refusal)), post_(std::move(post)) {}

bool LongWork::post(std::function<void()> work, std::string label) {
    // Under the lock, so that close() never returns while a post runs; the
    // lane's post itself never waits for work.
    std::lock_guard lock(mutex_);
    return post_ && post_(work, std::move(label));
}

void LongWork::close() {
    std::lock_guard lock(mutex_);
    post_ = nullptr;
}

// Answers the download's waiters once, when it has run or when its lane
// dropped it unrun.
struct LongWork::Download {
    std::shared_ptr<LongWork> owner;
    std::size_t slot = 0;
    Status outcome = fail("La commande n'a pas répondu");
    ~Download() { owner->finish(slot, outcome); }
};

void LongWork::finish(std::size_t slot, const Status& outcome) {
    std::vector<Done> waiters;
    {
        std::lock_guard lock(mutex_);
        if (waiting_[slot]) waiters = std::move(*waiting_[slot]);
        waiting_[slot].reset();
    }
    for (Done& done : waiters) done(outcome);
}

void LongWork::ensure_embed_model(const CommandServices& services, const platform::Invocation& call,
                                  ollama::Install install, Done done) {
    ollama::OllamaRuntime& runtime = services.ollama();
    if (runtime.is_model_installed(kEmbeddingModelName)) return done({});
    const std::size_t slot = install == ollama::Install::allowed ? 1 : 0;
    {
        std::lock_guard lock(mutex_);
        if (waiting_[slot]) {
            waiting_[slot]->push_back(std::move(done));
            return;
        }
        waiting_[slot].emplace().push_back(std::move(done));
    }
    auto download = std::make_shared<Download>();
    download->owner = shared_from_this();
    download->slot = slot;
    std::function<void()> work = [download, runtime = &runtime, events = call_events(call), install] {
        download->outcome = runtime->pull_ollama_model(kEmbeddingModelName, events, nullptr, install);
    };
    // The waiters hear the refusal as the download's last holder goes.
    if (!post(std::move(work), std::string(kEmbeddingModelName))) download->outcome = fail(refusal_);
}

}  // namespace tolvaranix::commands
