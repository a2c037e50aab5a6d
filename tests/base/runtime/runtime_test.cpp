/*
 * Starts tasks on a Runtime through spawn, spawn_blocking and spawn_thread and checks where they
 * run, how they end and what shutdown reports. Tasks answer through promises and atomics that live
 * in the test's own frame, so they must be over before the test returns. The tests with a Runtime
 * wait until their tasks have begun before they stop it, since a task handed over after the stop
 * does not run. sleep_for ties the loops to the stop: it gives true when its time is up and false
 * when a stop ends it.
 */
#include "base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace tolvaranix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, TasksRunOnTheirPoolsWithTheStopToken) {
    Runtime rt({.workers = 2, .blocking_threads = 2});
    std::promise<std::thread::id> async_thread, blocking_thread;
    rt.spawn([&](std::stop_token stop) {
        EXPECT_FALSE(stop.stop_requested());
        async_thread.set_value(std::this_thread::get_id());
    });
    rt.spawn_blocking([&](std::stop_token) { blocking_thread.set_value(std::this_thread::get_id()); });
    // get blocks until each task has run, so the ids can be compared without a race; two different
    // ids show that the two calls use different threads.
    auto a = async_thread.get_future().get();
    auto b = blocking_thread.get_future().get();
    EXPECT_NE(a, std::this_thread::get_id());
    EXPECT_NE(a, b);
    EXPECT_TRUE(rt.shutdown(1s));
}

TEST(Runtime, ShutdownEndsWaitingLoopsAtOnceAndJoinsEverything) {
    Runtime rt;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        rt.spawn_blocking([&](std::stop_token stop) {
            // A loop with an hour-long period, like the update loop.
            while (sleep_for(std::chrono::hours(1), stop)) {
            }
            ++ended;
        });
    rt.spawn([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++ended;
    });
    while (rt.running() < 4) std::this_thread::sleep_for(1ms);
    // The clock starts once all four tasks are counted as running, so the time measured is that of
    // the stop alone.
    auto start = std::chrono::steady_clock::now();
    // Tasks that see the stop end it long before its deadline.
    EXPECT_TRUE(rt.shutdown(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(rt.running(), 0u);
}

TEST(Runtime, LoopsOnThreadsOfTheirOwnLeaveTheBlockingPoolFree) {
    Runtime rt({.workers = 1, .blocking_threads = 2});
    std::mutex m;
    std::set<std::thread::id> loop_threads;
    std::atomic<int> started{0}, ended{0};
    // Six loops are three times what the blocking pool could hold: on its two threads, started
    // would stay at 2 and the wait below would run out.
    for (int i = 0; i < 6; ++i)
        rt.spawn_thread([&](std::stop_token stop) {
            {
                std::lock_guard lock(m);
                loop_threads.insert(std::this_thread::get_id());
            }
            ++started;
            while (sleep_for(std::chrono::hours(1), stop)) {
            }
            ++ended;
        });
    // The limit turns a loop that does not start into a failed assertion rather than a test that
    // hangs.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (started < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 6);
    EXPECT_EQ(rt.running(), 6u);
    // Both threads of the pool are still there for short work.
    std::promise<void> second_in;
    std::promise<std::thread::id> a, b;
    rt.spawn_blocking([&](std::stop_token) {
        // The first task stays on its thread until the second has run, so both can finish only if
        // two threads are free at the same time. With one, b would not be set and its wait would
        // time out.
        a.set_value(std::this_thread::get_id());
        second_in.get_future().wait();
    });
    rt.spawn_blocking([&](std::stop_token) {
        b.set_value(std::this_thread::get_id());
        second_in.set_value();
    });
    auto fa = a.get_future();
    auto fb = b.get_future();
    ASSERT_EQ(fa.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(60s), std::future_status::ready);
    {
        std::lock_guard lock(m);
        // Six different ids show that no two loops shared a thread.
        EXPECT_EQ(loop_threads.size(), 6u);
        EXPECT_FALSE(loop_threads.contains(fa.get()));
        EXPECT_FALSE(loop_threads.contains(fb.get()));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.shutdown(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(ended.load(), 6);
    rt.spawn_thread([&](std::stop_token) { ++ended; });
    EXPECT_EQ(rt.running(), 0u);
    EXPECT_EQ(ended.load(), 6) << "nothing starts after the stop";
}

TEST(Runtime, ATaskThatIgnoresItsTokenMakesShutdownReportIt) {
    auto rt = std::make_unique<Runtime>();
    std::atomic<bool> release{false};
    rt->spawn_blocking([&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (rt->running() < 1) std::this_thread::sleep_for(1ms);
    // The task looks only at release, so the 50 ms run out, shutdown gives false and the task
    // still counts as running.
    EXPECT_FALSE(rt->shutdown(50ms));
    EXPECT_EQ(rt->running(), 1u);
    // Must come before the reset: the destructor waits for the task, which loops until release is
    // set.
    release = true;
    rt.reset();  // the destructor waits for it and joins
}

TEST(Runtime, NothingRunsAfterTheStopAndThrowsStayInside) {
    Runtime rt;
    std::promise<void> thrown;
    rt.spawn([&](std::stop_token) {
        // Set before the throw, so the test knows the task got that far. An exception that left a
        // thread's function would end the whole process, so reaching the next lines is part of the
        // check.
        thrown.set_value();
        throw std::runtime_error("panne");
    });
    thrown.get_future().wait();
    EXPECT_TRUE(rt.shutdown(1s));
    std::atomic<bool> ran{false};
    rt.spawn([&](std::stop_token) { ran = true; });
    rt.spawn_blocking([&](std::stop_token) { ran = true; });
    // Both tasks were dropped when they were handed over, so the count is zero at once, with no
    // wait.
    EXPECT_EQ(rt.running(), 0u);
    EXPECT_FALSE(ran.load());
}

TEST(Runtime, SleepForWaitsItsDurationWithoutAStop) {
    std::stop_source never;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_for(20ms, never.get_token()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    std::stop_source stopped;
    stopped.request_stop();
    // A token that is already stopped must end the call at once; otherwise the test would sit here
    // for an hour.
    EXPECT_FALSE(sleep_for(std::chrono::hours(1), stopped.get_token()));
}

}  // namespace
}  // namespace tolvaranix::runtime
