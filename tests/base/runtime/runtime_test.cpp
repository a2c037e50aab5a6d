#include "base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.shutdown(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(rt.running(), 0u);
}

TEST(Runtime, ATaskThatIgnoresItsTokenMakesShutdownReportIt) {
    auto rt = std::make_unique<Runtime>();
    std::atomic<bool> release{false};
    rt->spawn_blocking([&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (rt->running() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rt->shutdown(50ms));
    EXPECT_EQ(rt->running(), 1u);
    release = true;
    rt.reset();  // the destructor waits for it and joins
}

TEST(Runtime, NothingRunsAfterTheStopAndThrowsStayInside) {
    Runtime rt;
    std::promise<void> thrown;
    rt.spawn([&](std::stop_token) {
        thrown.set_value();
        throw std::runtime_error("panne");
    });
    thrown.get_future().wait();
    EXPECT_TRUE(rt.shutdown(1s));
    std::atomic<bool> ran{false};
    rt.spawn([&](std::stop_token) { ran = true; });
    rt.spawn_blocking([&](std::stop_token) { ran = true; });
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
    EXPECT_FALSE(sleep_for(std::chrono::hours(1), stopped.get_token()));
}

}  // namespace
}  // namespace tolvaranix::runtime
