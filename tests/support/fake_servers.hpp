// The `ollama serve` runs of the fake program (tests/support/fake_ollama) that
// a test let a host start. A server outlives the host that launched it, by
// design, so every test that lets one start ends it itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace tolvaranix::testing {

// Those recorded in `control`/calls.log that still run: not a zombie, and
// TLX_FAKE_OLLAMA_DIR=`control` in their environment, so a process that took
// a recorded pid since is never counted.
std::vector<pid_t> running_fake_servers(const std::filesystem::path& control);

// SIGKILL to each one's process group, then waits until each has ended;
// false when one still runs after `limit`.
bool end_fake_servers(const std::filesystem::path& control,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Ends them when it goes out of scope, however the test ended.
class FakeServersEnder {
public:
    explicit FakeServersEnder(std::filesystem::path control) : control_(std::move(control)) {}
    ~FakeServersEnder() { end_fake_servers(control_); }
    FakeServersEnder(const FakeServersEnder&) = delete;
    FakeServersEnder& operator=(const FakeServersEnder&) = delete;

private:
    std::filesystem::path control_;
};

}  // namespace tolvaranix::testing
