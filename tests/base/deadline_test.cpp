// What is left of a wait is rounded up: a deadline less than a millisecond
// away still leaves a millisecond to wait, so no loop that ends when nothing
// is left ends before its deadline; a deadline passed leaves nothing.
#include "base/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolvaranix::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TimeLeft, IsRoundedUpAndNeverBelowZero) {
    // Far enough that the call itself cannot eat the fraction, on a loaded machine too.
    const auto fraction = time_left(Clock::now() + 10min + 500us);
    EXPECT_GT(fraction, 10min);
    EXPECT_EQ(time_left(Clock::now() - 1ms), 0ms);
    EXPECT_EQ(time_left(Clock::time_point::min()), 0ms);
    EXPECT_GT(time_left(std::chrono::system_clock::now() + 10min + 1us), 10min) << "une autre horloge";
}

// A loop that waits in slices until nothing is left never ends early,
// however the slices fall against the millisecond.
TEST(TimeLeft, ALoopOnItEndsAtItsDeadlineOrAfter) {
    for (const auto limit : {1500us, 2300us, 700us, 5000us}) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = time_left(deadline);
            if (left.count() <= 0) break;
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(left, 300us));
        }
        EXPECT_GE(Clock::now(), deadline) << std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    }
}

}  // namespace
}  // namespace tolvaranix::base
