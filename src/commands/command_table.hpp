// The fixed table of the 66 window commands: name, how it runs and its
// routine. The table is data; finding a name compares it only with the names
// of its length, byte for byte, and allocates nothing.
//
// Kinds: inline and synchronous commands run one after the other on the
// window's command thread and answer before the next starts; asynchronous
// ones are handed to the asynchronous command pool, where several may run at
// once and answer in any order.
//
// Thread-safety: the table is constant; every routine may run on any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "commands/command_services.hpp"
#include "platform/shell/shell.hpp"

namespace tolvaranix::commands {

enum class CommandKind { inline_command, sync_command, async_command };

// Reads the call's arguments, does the work and answers the responder once.
using CommandRoutine = void (*)(const CommandServices& services, const platform::Invocation& call,
                                platform::Responder& responder);

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    CommandRoutine run;
};

// The entry with exactly that name, or nullptr.
const CommandEntry* find_command(std::string_view name) noexcept;

}  // namespace tolvaranix::commands
