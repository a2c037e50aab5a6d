// Runs a piece of a test on a thread of its own that holds no capability at
// all, so the kernel's permission checks apply to it as to any user even when
// the tests run as root (as CI does). Capabilities belong to each thread:
// the rest of the test program keeps its own.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace tolvaranix::testing {

inline void run_unprivileged(const std::function<void()>& body) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        // Dropping needs no privilege; pid 0 is this thread alone.
        ASSERT_EQ(::syscall(SYS_capset, &header, none), 0) << "capset";
        body();
    });
    worker.join();
}

}  // namespace tolvaranix::testing
