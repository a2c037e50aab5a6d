// The host's runtime: one event loop (an Asio io_context) run by a small pool
// of worker threads for short asynchronous work, a separate pool for work
// that blocks for a while (HTTP, SQLite, files, child processes), and a
// thread of its own for each loop that lasts as long as the host (a monitor,
// a periodic check), so such loops never hold a thread of the shared pool.
//
// Every task gets the runtime's stop token. shutdown() requests the stop,
// waits for the running tasks to return (each must watch its token and end
// its waits early) and then joins every thread, so nothing of the program
// keeps running behind an exit.
//
// Thread-safety: every member may be called from any thread; a task spawned
// after the stop was requested is dropped without running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace tolvaranix::runtime {

struct RuntimeOptions {
    unsigned workers = 2;
    unsigned blocking_threads = 4;
};

class Runtime {
public:
    using Task = std::function<void(std::stop_token)>;

    explicit Runtime(RuntimeOptions options = {});
    // Stops and waits for every task, however long they take.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Short work on the worker pool.
    void spawn(Task task);
    // Work that blocks or waits, on the blocking pool.
    void spawn_blocking(Task task);
    // A loop that runs until the stop, on a thread of its own (joined by
    // shutdown like the pools' threads).
    void spawn_thread(Task task);

    std::stop_token stop_token() const;

    // Requests the stop and waits up to `deadline` for every task to return;
    // then the threads are joined. False (threads left alone) when some task
    // was still running at the deadline.
    bool shutdown(std::chrono::milliseconds deadline);

    // Tasks spawned and not yet returned.
    std::size_t running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's runtime, made on first use.
Runtime& host_runtime();

// Waits `duration`; false at once when `stop` is requested.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace tolvaranix::runtime
