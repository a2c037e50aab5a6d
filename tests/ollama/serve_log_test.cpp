#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/unicode.hpp"
#include "ollama/ollama_fixture.hpp"
#include "ollama/serve_log.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::testing {
namespace {

using ollama::kServeTailBytes;
using ollama::serve_tail_text;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The last lines an early end is told with: valid UTF-8 and within the bound
// once cleaned, whole lines when cut.
TEST(ServeTail, CleanedThenCutToItsLastWholeLines) {
    // "ligne 0" to "ligne 299", 2890 bytes: the last 2048 begin inside "ligne 94".
    std::string lines, from_95;
    for (int i = 0; i < 300; ++i) {
        lines += "ligne " + std::to_string(i) + "\n";
        if (i >= 95) from_95 += "ligne " + std::to_string(i) + (i < 299 ? "\n" : "");
    }
    const std::string long_line = repeat("x", 5000);
    struct Case {
        const char* name;
        std::string raw;
        bool cut_before;
        std::string expected;
    };
    const Case cases[] = {
        {"short, blank ends", "\n  Error: bind\n\n", false, "Error: bind"},
        {"a bad byte inside a line", "a\xC3(b\n", false, "a\uFFFD(b"},
        {"2032 bad bytes: 682 replacements, not 2032", std::string(2032, '\xFF'), false, repeat("\uFFFD", 682)},
        {"a line cut by the bound is left out", lines, false, from_95},
        {"one line longer than the bound is kept, cut", long_line, false, repeat("x", kServeTailBytes)},
        {"what came before the window is a cut line", "fin de ligne\nligne entière\n", true, "ligne entière"},
        {"two-byte letters cut at a letter's start", repeat("é", 1500), false, repeat("é", 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tail = serve_tail_text(c.raw, c.cut_before);
        EXPECT_TRUE(base::is_valid_utf8(tail));
        EXPECT_LE(tail.size(), kServeTailBytes);
        EXPECT_EQ(tail, c.expected);
    }
}

// Past its bound the log keeps its last lines beside it and starts again
// empty; the server, which appends, goes on at the new end (no hole).
TEST(ServeLog, PastItsBoundItsEndIsKeptAndTheServerGoesOnAtTheStart) {
    TempDir tmp;
    const auto path = ollama::serve_log_path(tmp.path());
    EXPECT_EQ(path, tmp.path() / "activity" / "ollama-serve.log");
    auto log = ollama::open_serve_log(path);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->start, 0u);
    // The server's own descriptor, as it gets it.
    const int server = log->fd.get();
    std::string last_line;
    for (int i = 0; fs::file_size(path) <= ollama::kServeLogLimitBytes; ++i) {
        last_line = "[GIN] GET /api/tags requête " + std::to_string(i) + " " + std::string(100, '.') + "\n";
        ASSERT_TRUE(base::write_all(server, last_line.data(), last_line.size()));
    }
    ollama::keep_serve_log_bounded(path);
    EXPECT_EQ(fs::file_size(path), 0u);
    const std::string kept = read_text(fs::path(path.string() + ".1"));
    EXPECT_LE(kept.size(), ollama::kServeLogKeptBytes);
    EXPECT_GT(kept.size(), ollama::kServeLogKeptBytes - 200);
    EXPECT_TRUE(kept.starts_with("[GIN] GET /api/tags requête ")) << kept.substr(0, 80);
    EXPECT_TRUE(kept.ends_with(last_line));

    const std::string next = "après\n";
    ASSERT_TRUE(base::write_all(server, next.data(), next.size()));
    EXPECT_EQ(read_text(path), next);
    // Within its bound: left as it is.
    ollama::keep_serve_log_bounded(path);
    EXPECT_EQ(read_text(path), next);
    // A later launch's lines are its own.
    auto again = ollama::open_serve_log(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->start, next.size());
    const std::string own = "Error: listen tcp\n";
    ASSERT_TRUE(base::write_all(again->fd.get(), own.data(), own.size()));
    EXPECT_EQ(ollama::read_serve_tail(path, again->start), "Error: listen tcp");
    // Emptied since that launch, and shorter than where it began: all that is
    // there is its own.
    fs::resize_file(path, 0);
    ASSERT_TRUE(base::write_all(again->fd.get(), "Err\n", 4));
    EXPECT_EQ(ollama::read_serve_tail(path, again->start), "Err");
}

// The monitor bounds the log, which the server outlives the host with.
TEST_F(OllamaTest, TheMonitorKeepsTheServersLogBounded) {
    const auto path = ollama::serve_log_path(data);
    write_text(path, std::string(ollama::kServeLogLimitBytes + 1, 'x'));
    ManualClock clock;
    auto env = environment();
    clock.wire(env);
    std::stop_source stop;
    env.emit_host_status = [&] { stop.request_stop(); };
    ollama::OllamaRuntime rt(env);
    rt.monitor_ollama_loop(stop.get_token());
    EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace tolvaranix::testing
