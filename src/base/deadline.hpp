// What is left of a wait to a deadline, in whole milliseconds rounded up and
// never below zero: a wait of that length ends at the deadline or after it,
// never before, and a loop that ends when nothing is left ends only once the
// deadline has passed.
#pragma once

#include <chrono>

namespace tolvaranix::base {

template <class Clock, class Duration>
std::chrono::milliseconds time_left(std::chrono::time_point<Clock, Duration> deadline) {
    const auto now = Clock::now();
    // Compared first: a deadline far in the past does not overflow the difference.
    if (deadline <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace tolvaranix::base
