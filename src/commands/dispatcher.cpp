#include "commands/dispatcher.hpp"

#include <array>
#include <mutex>

#include "base/deadline.hpp"
#include "commands/long_work.hpp"

namespace tolvaranix::commands {
namespace {

// Asynchronous commands that can wait on a peer or a process start (the
// backend, the keyring, the update server, the model server's start): each
// runs on a lane of its own, so none can hold another, nor the commands that
// only check and queue.
constexpr std::array<std::string_view, 7> kWaiting = {
    "unpair_host",       "complete_pairing",    "start_background_services", "restart_background_services",
    "check_for_updates", "install_host_update", "ensure_ollama_running",
};

// Asynchronous commands that only check and queue a job: each answers within
// its own cost, so none may queue behind long work or behind a wait. The job
// runner's own bound holds the work, and what turns out long (a download of
// the embedding model) is handed to the long lane or to the job.
constexpr std::array<std::string_view, 3> kControl = {
    "sync_context_link",
    "sync_all_context_links",
    "ensure_embedding_model",
};

// A synchronous command whose work grows with the base: it runs beside the
// other long work, not on the command thread.
constexpr std::string_view kLongSync = "export_knowledge_base";

struct Pending {
    std::shared_ptr<const CommandServices> services;
    CommandRoutine run;
    platform::Invocation call;
    platform::Responder responder;
};

}  // namespace

Lane command_lane(const CommandEntry& entry) noexcept {
    if (entry.name == kLongSync) return Lane::long_work;
    if (entry.kind != CommandKind::async_command) return Lane::command_thread;
    if (entry.name == "get_host_status" || entry.name == "check_ollama") return Lane::status;
    for (std::string_view name : kWaiting)
        if (entry.name == name) return Lane::waiting;
    for (std::string_view name : kControl)
        if (entry.name == name) return Lane::control;
    return Lane::long_work;
}

std::string lane_full_text(Lane lane) {
    switch (lane) {
        case Lane::long_work:
            return "Trop de travaux longs en attente : réessayez quand l'un d'eux sera terminé";
        case Lane::command_thread:
        case Lane::status:
        case Lane::waiting:
        case Lane::control:
            break;
    }
    return "Trop de commandes en attente : réessayez dans un instant";
}

namespace {

// The services with the long lane as their long_work. Work that outlives
// the dispatcher (a call past the stop's deadline) finds it closed.
std::shared_ptr<const CommandServices> with_long_work(CommandServices services, WorkQueue& long_lane,
                                                      std::shared_ptr<LongWork>& long_work) {
    long_work = std::make_shared<LongWork>(
        [lane = &long_lane](std::function<void()>& work, std::string label) { return lane->post(work, std::move(label)); },
        lane_full_text(Lane::long_work));
    services.long_work = long_work;
    return std::make_shared<const CommandServices>(std::move(services));
}

}  // namespace

// One lane per command of kWaiting, made at its first call: a host that
// never pairs holds no pairing threads.
struct Dispatcher::WaitingLanes {
    unsigned threads = 2;
    std::size_t queue = 2;
    std::mutex mutex;  // guards: lanes, stopped
    std::array<std::unique_ptr<WorkQueue>, kWaiting.size()> lanes;
    bool stopped = false;
};

Dispatcher::Dispatcher(CommandServices services, LaneSizes sizes)
    : command_thread_(std::make_unique<WorkQueue>(1, sizes.command_queue)),
      status_lane_(std::make_unique<WorkQueue>(sizes.status_threads, sizes.status_queue)),
      control_lane_(std::make_unique<WorkQueue>(sizes.control_threads, sizes.control_queue)),
      long_lane_(std::make_unique<WorkQueue>(sizes.long_threads, sizes.long_queue)),
      waiting_(std::make_unique<WaitingLanes>()) {
    waiting_->threads = sizes.waiting_threads;
    waiting_->queue = sizes.waiting_queue;
    services_ = with_long_work(std::move(services), *long_lane_, long_work_);
}

Dispatcher::~Dispatcher() { long_work_->close(); }

WorkQueue& Dispatcher::lane(Lane lane) const {
    switch (lane) {
        case Lane::command_thread: return *command_thread_;
        case Lane::status: return *status_lane_;
        case Lane::waiting:
        case Lane::control: return *control_lane_;
        case Lane::long_work: break;
    }
    return *long_lane_;
}

WorkQueue& Dispatcher::waiting_lane(std::string_view command) const {
    std::size_t i = 0;
    while (i + 1 < kWaiting.size() && kWaiting[i] != command) ++i;
    std::lock_guard lock(waiting_->mutex);
    auto& lane = waiting_->lanes[i];
    if (!lane) {
        lane = std::make_unique<WorkQueue>(waiting_->threads, waiting_->queue);
        // Made after the stop: it refuses at once, as the stopped lanes do.
        if (waiting_->stopped) (void)lane->stop(std::chrono::milliseconds(0));
    }
    return *lane;
}

bool Dispatcher::dispatch(platform::Invocation call, platform::Responder responder) const {
    const CommandEntry* entry = find_command(call.command);
    if (!entry) {
        // Answered from the command thread too, so that it does not overtake
        // the answers of the calls made before it.
        auto answer = std::make_shared<platform::Responder>(std::move(responder));
        std::function<void()> work = [name = call.command, answer] {
            answer->reject(platform::command_not_found(name));
        };
        if (!command_thread_->post(work, call.command)) answer->reject(lane_full_text(Lane::command_thread));
        return false;
    }
    const Lane where = command_lane(*entry);
    auto pending = std::make_shared<Pending>(Pending{services_, entry->run, std::move(call), std::move(responder)});
    std::function<void()> work = [pending] { pending->run(*pending->services, pending->call, pending->responder); };
    WorkQueue& queue = where == Lane::waiting ? waiting_lane(entry->name) : lane(where);
    if (!queue.post(work, std::string(entry->name))) {
        work = nullptr;
        pending->responder.reject(lane_full_text(where));
    }
    return true;
}

std::vector<std::string> Dispatcher::stop(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // A control call that turns long now is refused rather than queued
    // behind a lane that is ending.
    long_work_->close();
    std::vector<std::string> stuck;
    std::vector<WorkQueue*> queues = {command_thread_.get(), status_lane_.get(), control_lane_.get()};
    {
        std::lock_guard lock(waiting_->mutex);
        waiting_->stopped = true;
        for (auto& waiting : waiting_->lanes)
            if (waiting) queues.push_back(waiting.get());
    }
    queues.push_back(long_lane_.get());
    for (WorkQueue* queue : queues) {
        const auto left = base::time_left(until);
        for (std::string& name : queue->stop(left)) stuck.push_back(std::move(name));
    }
    return stuck;
}

namespace {
Dispatcher& host_dispatcher() {
    // Made at the window's first command (dispatch_command, registered by the
    // run entry), after main() has wired the jobs, chat bodies and relay start.
    // Never destroyed: a command still running when the program ends must not
    // hold up the exit.
    static Dispatcher* table = new Dispatcher(CommandServices::for_host());
    return *table;
}
}  // namespace

const Dispatcher& program_dispatcher() { return host_dispatcher(); }

Dispatcher& program_dispatcher_for_exit() { return host_dispatcher(); }

void dispatch_command(platform::Invocation call, platform::Responder responder) {
    program_dispatcher().dispatch(std::move(call), std::move(responder));
}

}  // namespace tolvaranix::commands
