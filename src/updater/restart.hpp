// Restarting the host after an installation: the process becomes the new
// program file, with the arguments it was started with.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tolvaranix::updater {

// execv of `program` with this process's own arguments (from
// /proc/self/cmdline) and environment. Does not come back when it works;
// answers the reason otherwise.
Status exec_program(const std::filesystem::path& program);

// The running program file (/proc/self/exe); empty when it cannot be read.
std::filesystem::path running_program();

}  // namespace tolvaranix::updater
