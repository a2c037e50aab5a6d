// The window-command dispatcher: the one way a page call reaches the
// program's own code. It finds the name in the fixed table of 66 commands
// (command_table.hpp) and starts its routine; a name that is not there is
// answered "Command <name> not found" with the name as sent. The access
// check runs before the dispatcher ever sees a call, so a refused name never
// gets here.
//
// Where the work runs (never on the thread that delivered the call, the GTK
// event loop), by lane:
// - the command thread: inline and synchronous commands, in call order, each
//   answering before the next one starts; the shell hands their answers to
//   the page in that same order;
// - the status lane: the two quick status reads (`get_host_status`,
//   `check_ollama`);
// - the waiting lanes, one per command that can wait on a peer or a
//   process start (pairing and unpairing, the background services' start
//   and restart with their heartbeat, updates, the model server's start):
//   each is bounded on its own, so six pairings held at their limit refuse
//   the next pairing at once and hold nothing else;
// - the control lane: the asynchronous commands that only check and queue a
//   job (a link's sync, the sync of every link, the embedding model when it
//   is there or already downloading); what such a call turns out to need of
//   long work (a download of the embedding model) goes on to the long lane
//   or into the job it queued;
// - the long lane: work that can last minutes (links, syncs, imports,
//   exports, pulls, reviews, local chats).
// So a user who links a large folder can still pair, unpair, stop the
// services or save a setting. Every lane is bounded: a call that finds its
// lane full is answered at once with a French text.
//
// Thread-safety: dispatch() may be called from any thread. stop() (and the
// destructor, with no deadline) drops the queued calls, which their
// responders answer as unanswered, and waits for the running ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "commands/command_services.hpp"
#include "commands/command_table.hpp"
#include "commands/work_queue.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

enum class Lane { command_thread, status, waiting, control, long_work };

// The lane a command of the table runs on.
Lane command_lane(const CommandEntry& entry) noexcept;

// How many calls each lane runs at once and how many may wait there.
struct LaneSizes {
    unsigned long_threads = 4;
    unsigned control_threads = 4;
    unsigned status_threads = 2;
    // Per command of the waiting lanes; its threads are made at its first call.
    unsigned waiting_threads = 2;
    std::size_t command_queue = 4096;
    std::size_t long_queue = 64;
    std::size_t control_queue = 256;
    std::size_t status_queue = 256;
    std::size_t waiting_queue = 2;
};

// The answer of a call whose lane is full.
std::string lane_full_text(Lane lane);

class Dispatcher {
public:
    explicit Dispatcher(CommandServices services, LaneSizes sizes = {});
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when the name is a command: its routine now owns the call and
    // answers it once, later. False: the call is answered "Command <name> not
    // found", after the answers of the inline and synchronous calls before it.
    bool dispatch(platform::Invocation call, platform::Responder responder) const;

    // Ends every lane within `deadline`; the names of the commands still
    // running then (empty: all ended).
    std::vector<std::string> stop(std::chrono::milliseconds deadline);

private:
    WorkQueue& lane(Lane lane) const;
    // The waiting lane of that command, made at its first call.
    WorkQueue& waiting_lane(std::string_view command) const;

    std::shared_ptr<LongWork> long_work_;
    std::shared_ptr<const CommandServices> services_;
    // Declared after the services: the threads end before the services go.
    std::unique_ptr<WorkQueue> command_thread_;
    std::unique_ptr<WorkQueue> status_lane_;
    std::unique_ptr<WorkQueue> control_lane_;
    std::unique_ptr<WorkQueue> long_lane_;
    struct WaitingLanes;
    std::unique_ptr<WaitingLanes> waiting_;
};

// The running host's dispatcher, on the host's services; made on first use
// and kept until the process ends.
const Dispatcher& program_dispatcher();

// The same dispatcher, for the exit to stop it.
Dispatcher& program_dispatcher_for_exit();

// The handler the run entry registers for window commands.
void dispatch_command(platform::Invocation call, platform::Responder responder);

}  // namespace tolvaranix::commands
