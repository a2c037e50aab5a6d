// One tools/call round trip against the scripted fake server, already
// started: the lock, the framed write, the poll and line read, the JSON
// parse on both sides. The server's own work is a tiny echo.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvaranix;

void BM_ToolsCallRoundTrip(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("tlx-bench-mcp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::remove(dir / "uv");
    fs::create_symlink(TLX_FAKE_MCP, dir / "uv");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin")).c_str(), 1);
    std::ofstream(dir / "script.json") << "{}";
    lib::McpServerConfig config;
    config.id = "bench";
    config.name = "bench";
    config.command = "uv";
    config.args = {(dir / "script.json").string()};
    config.enabled = true;
    mcp::McpClient client;
    const nlohmann::json arguments = {{"text", "bonjour"}};
    if (!client.call_tool(config, "echo", arguments)) {
        state.SkipWithError("fake server did not start");
        return;
    }
    for (auto _ : state) {
        auto got = client.call_tool(config, "echo", arguments);
        if (!got) {
            state.SkipWithError(got.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(got);
    }
    client.stop_all();
    fs::remove_all(dir);
}
BENCHMARK(BM_ToolsCallRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
