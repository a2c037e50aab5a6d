// The relay flags beside the process's host-status emitter, on a clock that
// moves a second per call so every emission is counted.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fake_shell.hpp"
#include "lib/host_status.hpp"
#include "relay_outbound/state.hpp"

namespace tolvaranix::relay {

// The process's emitter, with sources that leave the machine alone.
class RelayFlags : public ::testing::Test {
protected:
    void SetUp() override {
        lib::HostStatusSources sources;
        sources.load_credentials = [] { return Result<std::optional<lib::StoredCredentials>>(std::nullopt); };
        sources.default_model = [] { return std::string("llama3.2:3b"); };
        sources.load_settings = [] { return Result<lib::HostSettings>(lib::default_host_settings()); };
        lib::set_host_status_sources(sources);
        auto parts = lib::product_emitter_parts();
        parts.now = [this] { return now += std::chrono::seconds(1); };
        parts.app = [this]() -> platform::AppHandle { return app; };
        parts.build = [this] {
            // Every flag as the snapshot sees it when the emission happens.
            auto s = lib::build_host_status(*lib::host_status_sources(), lib::host_status_cells(), relay_flags_view(flags));
            seen.push_back(s);
            return s;
        };
        lib::host_status_emitter().reset(parts);
    }
    void TearDown() override {
        lib::host_status_emitter().reset(lib::product_emitter_parts());
        lib::set_host_status_sources({});
    }

    RelayState flags;
    std::chrono::steady_clock::time_point now{};
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::vector<lib::HostStatus> seen;
};

}  // namespace tolvaranix::relay
