#include "commands/dispatcher.hpp"

namespace tolvaranix::commands {

Dispatcher::Dispatcher(CommandServices services, unsigned async_threads)
    : services_(std::make_shared<const CommandServices>(std::move(services))),
      command_thread_(std::make_unique<WorkQueue>(1)),
      async_pool_(std::make_unique<WorkQueue>(async_threads)),
      status_lane_(std::make_unique<WorkQueue>(2)) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch(platform::Invocation call, platform::Responder responder) const {
    const CommandEntry* entry = find_command(call.command);
    if (!entry) {
        // Answered from the command thread too, so that it does not overtake
        // the answers of the calls made before it.
        command_thread_->post([name = std::move(call.command), responder = std::move(responder)]() mutable {
            responder.reject(platform::command_not_found(name));
        });
        return false;
    }
    const bool status_read = call.command == "get_host_status" || call.command == "check_ollama";
    WorkQueue& queue = entry->kind != CommandKind::async_command ? *command_thread_
                       : status_read                             ? *status_lane_
                                                                 : *async_pool_;
    queue.post([services = services_, run = entry->run, call = std::move(call),
                responder = std::move(responder)]() mutable { run(*services, call, responder); });
    return true;
}

const Dispatcher& program_dispatcher() {
    // Never destroyed: a command still running when the program ends must not
    // hold up the exit.
    static const Dispatcher* table = new Dispatcher(CommandServices::for_host());
    return *table;
}

void dispatch_command(platform::Invocation call, platform::Responder responder) {
    program_dispatcher().dispatch(std::move(call), std::move(responder));
}

}  // namespace tolvaranix::commands
