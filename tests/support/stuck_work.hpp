// Bounded waits for the work a fixture owns (threads, sessions, queues).
//
// A test that failed may leave work that never ends (a session that missed
// its stop, a queue whose worker waits on a gate). Joining it in a teardown
// or a destructor would hold the whole program until CTest's limit. Here a
// wait has a deadline: work still running then is reported on stderr, with
// the test that owns it, and the program ends at once with a failure.
//
// Thread-safety: a StuckWorkGuard belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tolvaranix::testing {

// Far above what a stop takes on a loaded sanitizer build, far below CTest's limit.
inline constexpr std::chrono::seconds kStuckWorkDeadline{30};

[[noreturn]] inline void abandon_stuck_work(const std::string& what, std::chrono::milliseconds waited) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(hors test)");
    std::fprintf(stderr, "\n%s : travail bloqué après %lld ms : %s ; le programme de test s'arrête en échec\n",
                 test.c_str(), static_cast<long long>(waited.count()), what.c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
}

// While it lives, a watchdog: past `limit`, the work named is reported and
// the program ends. Put one around a join, a wait or a destructor that can block.
class StuckWorkGuard {
public:
    explicit StuckWorkGuard(std::string what, std::chrono::milliseconds limit = kStuckWorkDeadline)
        : watcher_([this, what = std::move(what), limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) abandon_stuck_work(what, limit);
          }) {}
    ~StuckWorkGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
    }
    StuckWorkGuard(const StuckWorkGuard&) = delete;
    StuckWorkGuard& operator=(const StuckWorkGuard&) = delete;

private:
    std::mutex mutex_;  // guards: done_
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;  // last: started once the rest is made
};

// A point where work waits until the test releases it. Every wait has a
// deadline: work held past it fails the test and goes on (the gate stays
// open), so a test that failed before its release still ends. Declare it
// before whatever runs the work (futures, dispatchers), so it outlives it.
class TestGate {
public:
    explicit TestGate(std::chrono::milliseconds limit = kStuckWorkDeadline) : limit_(limit) {}
    ~TestGate() { release(); }
    TestGate(const TestGate&) = delete;
    TestGate& operator=(const TestGate&) = delete;

    // The work's side: counted as waiting, then held until release().
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        if (cv_.wait_for(lock, limit_, [&] { return open_; })) return;
        open_ = true;
        cv_.notify_all();
        ADD_FAILURE() << "une tâche a attendu " << limit_.count() << " ms une porte que le test n'a pas ouverte";
    }
    // The test's side: until `count` pieces of work wait here; false after `limit`.
    bool wait_waiting(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;  // guards: waiting_, open_
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Waits for a future (an std::async one blocks in its destructor too).
template <class T>
void wait_or_abandon(std::future<T>& work, const std::string& what,
                     std::chrono::milliseconds limit = kStuckWorkDeadline) {
    if (!work.valid()) return;
    if (work.wait_for(limit) != std::future_status::ready) abandon_stuck_work(what, limit);
}

// Joins a thread (std::thread or std::jthread), or reports it.
template <class Thread>
void join_or_abandon(Thread& thread, const std::string& what, std::chrono::milliseconds limit = kStuckWorkDeadline) {
    if (!thread.joinable()) return;
    StuckWorkGuard guard(what, limit);
    thread.join();
}

}  // namespace tolvaranix::testing
