// What the model-server tests share: a temp home and data folder, the fake
// "ollama" program and its control folder, a hand-driven clock, and a log of
// the window events a run emitted.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "ollama/runtime.hpp"
#include "support/fake_servers.hpp"
#include "support/open_fds.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {

namespace fs = std::filesystem;

// Time moves only when told to, or by the pauses of the code under test.
class ManualClock {
public:
    ollama::SteadyTime now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
    // A pause moves the clock and lets other threads run a moment.
    void sleep(std::chrono::milliseconds d) {
        advance(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void wire(ollama::Environment& env) {
        env.now = [this] { return now(); };
        env.sleep = [this](std::chrono::milliseconds d) { sleep(d); };
    }

private:
    ollama::SteadyTime base_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// The window events of one run, in arrival order.
class EventLog {
public:
    ollama::WindowEvents sink() {
        return [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex_);
            names_.emplace_back(event);
            payloads_.push_back(nlohmann::json::parse(payload));
        };
    }
    std::vector<nlohmann::json> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& p : payloads()) out.push_back(p["message"].get<std::string>());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<nlohmann::json> payloads_;
};

inline void write_file(const fs::path& path, const std::string& text) { write_text(path, text); }

// Waits (bounded, with room for a loaded machine) until `pid` is gone from
// /proc: reaped, not a zombie.
inline bool wait_until_reaped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

class OllamaTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp / "home";
        data = tmp / "data";
        control = tmp / "fake";
        bin = tmp / "bin";
        fs::create_directories(home);
        fs::create_directories(data);
        fs::create_directories(control);
        fs::create_directories(bin);
        ::setenv("TLX_FAKE_OLLAMA_DIR", control.c_str(), 1);
    }

    void TearDown() override {
        // Servers started by a test end with it.
        EXPECT_TRUE(end_fake_servers(control)) << "un serveur du faux ollama ne s'arrête pas";
    }

    // Product defaults, on the temp folders, with no program anywhere.
    ollama::Environment environment() {
        ollama::Environment env;
        env.base_url = "http://127.0.0.1:1";
        env.data_dir = [d = data] { return d; };
        env.candidates = [d = data, h = home] {
            return std::vector<fs::path>{h / ".local" / "bin" / "ollama", d / "runtime" / "bin" / "ollama"};
        };
        env.path_program = "tlx-absent-program";
        env.is_paired = [] { return false; };
        env.emit_host_status = [] {};
        return env;
    }

    // The fake program at $HOME/.local/bin/ollama.
    void install_fake_in_home() {
        fs::create_directories(home / ".local" / "bin");
        fs::copy_file(TLX_FAKE_OLLAMA, home / ".local" / "bin" / "ollama", fs::copy_options::overwrite_existing);
    }

    void control_file(const std::string& name, const std::string& text) { write_file(control / name, text); }

    struct Call {
        pid_t pid = 0;
        std::string args;
        std::string models;
    };
    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::ifstream in(control / "calls.log");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            Call c;
            std::string pid;
            std::getline(fields, pid, '\t');
            std::getline(fields, c.args, '\t');
            std::getline(fields, c.models, '\t');
            c.pid = std::atoi(pid.c_str());
            out.push_back(c);
        }
        return out;
    }
    std::size_t count_calls(const std::string& args) const {
        std::size_t n = 0;
        for (const auto& c : calls())
            if (c.args == args) ++n;
        return n;
    }

    TempDir tmp;
    fs::path home, data, control, bin;
};

}  // namespace tolvaranix::testing
