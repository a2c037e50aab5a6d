// ScanPool: a few long-lived threads that share the work of a retrieval
// query (the scans of its vectors, the embedding call beside the full-text
// search), so that no query pays for starting and stopping threads (and
// faulting in their stacks) each time.
//
// run(n, task) calls task(i) once for every i in [0, n), on the calling
// thread and on whichever pool threads are free, and returns once every call
// has returned. A task may call run itself: the caller of a batch claims its
// own tasks until none is left and then waits only for tasks already running
// elsewhere, so nested batches never wait on each other in a circle. Threads
// start with the first batch of more than one task; a thread the system
// refuses leaves the work to the others (at worst to the caller alone).
//
// Thread-safety: run may be called from any number of threads at once.
// Tasks must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvaranix::store {

class ScanPool {
public:
    // `helpers` threads beside the callers; 0 runs every task on the caller.
    explicit ScanPool(unsigned helpers);
    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    void run(std::size_t n, const std::function<void(std::size_t)>& task);

private:
    struct Batch;

    void start_locked();
    void helper_loop();
    // Runs the batch's unclaimed tasks on this thread.
    static void drain(Batch& batch);

    const unsigned helpers_;
    std::mutex mutex_;  // guards: queue_, each queued batch's users, stop_, threads_ (their start)
    std::condition_variable wake_;  // a batch was queued, or stop_
    std::condition_variable idle_;  // a batch lost its last helper
    std::deque<Batch*> queue_;
    bool stop_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tolvaranix::store
