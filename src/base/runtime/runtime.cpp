/*
 * Runs tasks on an io_context's workers, a blocking pool or a thread of their own, and ends them
 * together. Whichever way a task enters, count_in() adds it to `running` first, and the wrapper
 * made by counted() takes it off once it returns or throws. Stopping requests the stop, waits on
 * `idle` until the count is zero, and only then joins the threads.
 */
#include "base/runtime/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace tolvaranix::runtime {

namespace asio = boost::asio;

struct Runtime::Impl {
    explicit Impl(RuntimeOptions options)
        : work(asio::make_work_guard(io)), blocking(options.blocking_threads ? options.blocking_threads : 1) {
        // A worker count of 0 becomes 1: with no thread in io.run(), a spawned task would never
        // run and the count never fall.
        for (unsigned i = 0; i < (options.workers ? options.workers : 1); ++i) workers.emplace_back([this] { io.run(); });
    }

    // Counts the task in before it is queued, so shutdown never misses one.
    bool count_in() {
        std::lock_guard lock(mutex);
        // Tested under the same lock as the increment, so a task is either refused or waited for
        // before the join.
        if (stop.stop_requested() || joined) return false;
        ++running;
        return true;
    }

    std::function<void()> counted(Task task) {
        return [this, task = std::move(task)] {
            try {
                task(stop.get_token());
            } catch (const std::exception& e) {
                fmt::print(stderr, "Tâche interrompue par une erreur : {}\n", e.what());
            } catch (...) {
                fmt::print(stderr, "Tâche interrompue par une erreur inconnue\n");
            }
            // Locked only after the task has returned, so a task may itself spawn others, which
            // takes this mutex.
            std::lock_guard lock(mutex);
            if (--running == 0) idle.notify_all();
        };
    }

    template <class Executor>
    void post(Executor&& where, Task task) {
        if (count_in()) asio::post(where, counted(std::move(task)));
    }

    void start_thread(Task task) {
        if (!count_in()) return;
        auto body = counted(std::move(task));
        // Held until the thread is stored: a task that ends at once must wait for it to lower the
        // count, so join() finds its thread in the list.
        std::lock_guard lock(mutex);
        try {
            own_threads.emplace_back(std::move(body));
        } catch (const std::exception& e) {
            fmt::print(stderr, "Tâche non démarrée : {}\n", e.what());
            // No thread took the task, so its count is given back here; otherwise shutdown would
            // wait for it in vain.
            if (--running == 0) idle.notify_all();
        }
    }

    void join() {
        work.reset();
        // Drops whatever is still queued; no task is lost, as both callers get here with `running`
        // at 0.
        io.stop();
        for (auto& t : workers) t.join();
        workers.clear();
        blocking.join();
        // Every task has returned; nothing can add a thread any more.
        std::vector<std::thread> loops;
        {
            std::lock_guard lock(mutex);
            loops.swap(own_threads);
        }
        for (auto& t : loops) t.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    std::stop_source stop;
    mutable std::mutex mutex;  // guards: running, joined, own_threads
    std::vector<std::thread> own_threads;
    std::condition_variable idle;
    std::size_t running = 0;
    bool joined = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() {
    impl_->stop.request_stop();
    {
        std::unique_lock lock(impl_->mutex);
        impl_->idle.wait(lock, [&] { return impl_->running == 0; });
        // A shutdown() that returned true has already joined the threads; after one that returned
        // false, they are joined here.
        if (impl_->joined) return;
        impl_->joined = true;
    }
    impl_->join();
}

void Runtime::spawn(Task task) { impl_->post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(Task task) { impl_->post(impl_->blocking, std::move(task)); }

void Runtime::spawn_thread(Task task) { impl_->start_thread(std::move(task)); }

std::stop_token Runtime::stop_token() const { return impl_->stop.get_token(); }

bool Runtime::shutdown(std::chrono::milliseconds deadline) {
    impl_->stop.request_stop();
    {
        std::unique_lock lock(impl_->mutex);
        // A task calling this counts itself, so it would wait out the deadline and get false.
        // After false the stop stays requested, and a later call can finish the join.
        if (!impl_->idle.wait_for(lock, deadline, [&] { return impl_->running == 0; })) return false;
        if (impl_->joined) return true;
        impl_->joined = true;
    }
    impl_->join();
    return true;
}

std::size_t Runtime::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

// Made at first use (main()'s start-up tasks and job spawns); lib::run stops
// it, within the exit's deadline, once the event loop has ended.
Runtime& host_runtime() {
    // Never destroyed: the process ends through shutdown() and _Exit, and a
    // destructor at exit could wait on a task that ignores its token.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wake-up waits again and only the duration or the
    // stop ends the wait.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace tolvaranix::runtime
