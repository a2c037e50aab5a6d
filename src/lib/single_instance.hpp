// One host per user. The first start takes an exclusive lock on a file of
// the user's runtime folder ($XDG_RUNTIME_DIR/tolvaranix-host, else a 0700
// folder of the user's own under /tmp) and listens on a socket beside it; a
// later start finds the lock taken, asks the running host over that socket to
// show and focus its window, and ends. The lock is the kernel's (flock): it
// goes with the process that held it, so a host that was killed never keeps
// the next one from starting, and a socket file it left is replaced.
//
// Thread-safety: the listener answers on a thread of its own and calls
// `on_show` there; the handle is to be kept for the life of the host.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tolvaranix::lib {

// The folder that holds the lock and the socket, created 0700 when missing;
// an error when it exists but is not the user's own or is open to others.
Result<std::filesystem::path> instance_dir();

class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Starts answering later starts: each "show" request calls `on_show`.
    Status listen(std::function<void()> on_show);

    struct Impl;
    explicit InstanceLock(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
    // This start holds the lock: it is the host.
    std::unique_ptr<InstanceLock> lock;
    // Another host holds it and was asked to show its window: empty when it
    // answered, else why it could not be reached.
    std::optional<std::string> other_host_unreachable;
};

// Takes the lock in `dir`, or, when another process holds it, asks that
// process to show its window (waiting up to `wait` for it to answer, as it
// may still be starting). An error when the folder or its lock cannot be
// used at all.
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10));

// The program's start: holds the lock and answers later starts by showing
// the main window, or, when a host already runs, has it shown and ends the
// process (0; 1 when that host does not answer). A folder or lock that cannot
// be used at all is reported and this start goes on alone.
std::unique_ptr<InstanceLock> claim_host_or_exit();

}  // namespace tolvaranix::lib
