// Starts the scripted fake MCP server as "uv" (the allow-list admits only
// a few program names): a folder holding a "uv" link to it is put first
// in PATH for the whole test program.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/nlohmann_json.hpp"

#include "lib/settings_parts.hpp"
#include "mcp/client.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::mcp::testing {

namespace fs = std::filesystem;

// The folder lives as long as the test program and is removed at its exit.
inline void put_fake_first_in_path() {
    struct LinkFolder {
        fs::path dir = fs::temp_directory_path() / ("tlx-fake-mcp-" + std::to_string(::getpid()));
        LinkFolder() {
            fs::create_directories(dir);
            fs::remove(dir / "uv");
            fs::create_symlink(TLX_FAKE_MCP, dir / "uv");
            const char* path = std::getenv("PATH");
            std::string value = dir.string() + ":" + (path ? path : "/usr/bin:/bin");
            ::setenv("PATH", value.c_str(), 1);
        }
        ~LinkFolder() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static const LinkFolder folder;
}

inline bool process_gone(int pid) { return pid > 0 && !fs::exists("/proc/" + std::to_string(pid)); }

// Until the process has ended and waits to be reaped (state Z), at most 30 s.
inline void wait_until_zombie(int pid) {
    for (int i = 0; i < 6000; ++i) {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        if (stat.empty() || stat.find(") Z") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The live child of this process that runs the server script `script` (its
// command line names it), or -1 when none runs.
inline int running_server(const fs::path& script) {
    for (const pid_t pid : tolvaranix::testing::live_children_of(::getpid())) {
        std::ifstream cmdline(fs::path("/proc") / std::to_string(pid) / "cmdline");
        for (std::string arg; std::getline(cmdline, arg, '\0');)
            if (arg == script.string()) return pid;
    }
    return -1;
}

class McpFixture : public ::testing::Test {
protected:
    void SetUp() override { put_fake_first_in_path(); }

    // A server whose script is `script` plus the log of what it received.
    lib::McpServerConfig server(const std::string& id, nlohmann::json script = nlohmann::json::object()) {
        script["log"] = (tmp / (id + ".log")).string();
        fs::path file = tmp / (id + ".json");
        std::ofstream(file) << script.dump();
        lib::McpServerConfig c;
        c.id = id;
        c.name = "Serveur " + id;
        c.command = "uv";
        c.args = {file.string()};
        c.enabled = true;
        return c;
    }

    // The running server of that id, or -1.
    int server_pid(const std::string& id) const { return running_server(tmp / (id + ".json")); }
    // Whether the server of that id stops running within 30 s.
    bool server_ended(const std::string& id) const {
        for (int i = 0; i < 6000; ++i) {
            if (server_pid(id) == -1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<std::string> received(const std::string& id) {
        std::vector<std::string> lines;
        std::ifstream in(tmp / (id + ".log"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    tolvaranix::testing::TempDir tmp;
    // Room for a sanitizer-built fake server to start and answer on a loaded
    // machine; tests that wait the whole answer limit take `short_limit`, which
    // must still cover a start and a first answer on that machine.
    McpTimings fast{std::chrono::milliseconds(30'000), std::chrono::milliseconds(200)};
    McpTimings short_limit{std::chrono::milliseconds(10'000), std::chrono::milliseconds(200)};
};

}  // namespace tolvaranix::mcp::testing
