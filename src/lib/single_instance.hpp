// One host per user and per data folder. The first start takes an exclusive
// lock on a file of the user's runtime folder ($XDG_RUNTIME_DIR/tolvaranix-host,
// else, when that variable is unset or its folder missing or unusable, a 0700
// folder of the user's own in the temporary folder) and listens on a socket
// beside it; a later start finds the lock taken, asks the running host over
// that socket to show and focus its window, and ends. The data folder holds a
// lock of its own (host.lock beside the store), taken before anything opens
// the store, so two hosts whose runtime folders differ still never share one
// store; its holder writes into it the folder it listens in, or that it
// listens nowhere, and a later start that finds that lock taken asks the host
// listening there to show its window, or ends at once when it listens
// nowhere. A lock file that cannot be written (a read-only mount) is locked
// all the same, and its holder says where it listens in a note of the
// temporary folder instead. A data folder whose lock cannot be taken at all
// (a link in its place, a file system that refuses locks) keeps the host from
// starting. The locks are the kernel's (flock): they go with the process that
// held them, so a host that was killed never keeps the next one from starting,
// and a socket file it left is replaced.
//
// Thread-safety: the listener answers on a thread of its own and calls
// `on_show` there; the handle is to be kept for the life of the host.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tolvaranix::lib {

// The folder that holds the lock and the socket, created 0700 when missing.
// A runtime folder that is missing, or whose sub-folder is not the user's own
// or is open to others, gives way to the one in $TMPDIR, and that one, the
// same way, to the one in /tmp; an error only when none can be used.
Result<std::filesystem::path> instance_dir();

class DataFolderLock;

class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Starts answering later starts: each "show" request calls `on_show`.
    // Once listening, the data folder's lock (when held) names this folder;
    // when it cannot listen, both locks say that it listens nowhere.
    Status listen(std::function<void()> on_show);

    // Holds the data folder's lock as long as this handle lives.
    void keep(std::unique_ptr<DataFolderLock> data_lock);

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

// The data folder's own lock, held by the host that uses the folder's store.
class DataFolderLock {
public:
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Writes where this host listens, for a later start on the same folder.
    Status name_listener(const std::filesystem::path& instance_folder);
    // Writes that this host listens nowhere: a later start ends at once.
    Status name_no_listener();

    struct Impl;
    explicit DataFolderLock(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct DataFolderClaim {
    // This start holds the data folder: no other host uses its store.
    std::unique_ptr<DataFolderLock> lock;
    // Another host holds it and was asked to show its window: empty when it
    // answered, else why it could not be reached.
    std::optional<std::string> other_host_unreachable;
};

// Takes the lock of `data_dir` (created when missing), or, when another
// process holds it, asks the host listening in the folder that holder named
// to show its window, until it answers or `wait` is over; a holder that said
// it listens nowhere is reported at once. An error, naming the folder and
// the cause, when the folder or its lock cannot be used at all.
Result<DataFolderClaim> claim_data_folder(const std::filesystem::path& data_dir,
                                          std::chrono::milliseconds wait = std::chrono::seconds(10));

// The program's start: holds both locks and answers later starts by showing
// the main window, or, when a host already runs on this runtime folder or
// this data folder, has it shown and ends the process (0; 1 when that host
// does not answer within `wait`). A runtime folder that cannot be used at all
// is reported and the host goes on with the data folder's lock alone; a data
// folder whose lock cannot be taken ends the process (1) with a French text.
std::unique_ptr<InstanceLock> claim_host_or_exit(std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tolvaranix::lib
