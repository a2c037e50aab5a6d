// The window-command dispatcher: the one way a page call reaches the
// program's own code. It finds the name in the fixed table of 66 commands
// (command_table.hpp) and starts its routine; a name that is not there is
// answered "Command <name> not found" with the name as sent. The access
// check runs before the dispatcher ever sees a call, so a refused name never
// gets here.
//
// Where the work runs: inline and synchronous commands go, in call order, to
// the one command thread and answer there before the next one starts; the
// shell hands their answers to the page in that same order. Asynchronous
// commands go to a pool of their own and answer whenever they end; the two
// quick status reads (`get_host_status`, `check_ollama`) have a lane of their
// own, so pulls, syncs and imports that hold every pool thread for minutes
// never hold the window's status. Nothing runs on the thread that delivered
// the call (the GTK event loop).
//
// Thread-safety: dispatch() may be called from any thread. The destructor
// waits for the running commands; calls still queued are answered by their
// responders as unanswered.
#pragma once

#include <memory>
#include <string_view>

#include "commands/args.hpp"
#include "commands/command_services.hpp"
#include "commands/command_table.hpp"
#include "commands/work_queue.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

class Dispatcher {
public:
    explicit Dispatcher(CommandServices services, unsigned async_threads = 4);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when the name is a command: its routine now owns the call and
    // answers it once, later. False: the call is answered "Command <name> not
    // found", after the answers of the inline and synchronous calls before it.
    bool dispatch(platform::Invocation call, platform::Responder responder) const;

private:
    std::shared_ptr<const CommandServices> services_;
    // Declared after the services: the threads end before the services go.
    std::unique_ptr<WorkQueue> command_thread_;
    std::unique_ptr<WorkQueue> async_pool_;
    std::unique_ptr<WorkQueue> status_lane_;
};

// The running host's dispatcher, on the host's services; made on first use
// and kept until the process ends.
const Dispatcher& program_dispatcher();

// The handler the run entry registers for window commands.
void dispatch_command(platform::Invocation call, platform::Responder responder);

}  // namespace tolvaranix::commands
