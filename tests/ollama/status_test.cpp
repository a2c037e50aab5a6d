/*
 * Runs OllamaRuntime against a fake model server and a fake ollama program, and checks what it
 * reports about installation, running state, models, disk space and its client. The tests take an
 * environment from env_on, adjust it where needed and only then build the runtime from it. Results
 * are judged by returned values and often by counts as well: requests seen on /api/tags, or
 * version checks logged by the fake program. Cache ages are driven by a manual clock, while the
 * hung version check is measured in real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ollama/ollama_fixture.hpp"
#include "support/fake_model_server.hpp"

namespace tolvaranix::testing {
namespace {

using namespace std::chrono_literals;
using ollama::OllamaRuntime;

// gtest builds a new fixture for each TEST_F, so moving the clock in one test does not age the
// caches of another.
class StatusTest : public OllamaTest {
protected:
    // The environment is returned by value, so a test can still change timings, path_program or
    // mountinfo before handing it to a runtime.
    ollama::Environment env_on(const FakeModelServer& server) {
        auto env = environment();
        env.base_url = server.url();
        // Long enough for a sanitized fake on a loaded machine; the slow case
        // below stays well past it.
        env.timings.probe_timeout = 2s;
        // From here on clock.advance() is what ages the cached answers of a runtime built from
        // env.
        clock.wire(env);
        return env;
    }
    ManualClock clock;
};

// installed and running are judged apart: the first follows the file under data/runtime/bin, the
// second the answer of /api/tags. A 404, or no answer within the limit, means not running. An
// answer whose body cannot be used still means running, with an empty model list.
TEST_F(StatusTest, ProbeTable) {
    struct Case {
        const char* name;
        bool installed;
        // Applied after the default models are set, so a row states only how its server departs
        // from a healthy one.
        std::function<void(FakeModelServer&)> shape;
        bool running;
        std::vector<std::string> models;
    };
    const Case cases[] = {
        {"not installed, not answering", false, [](FakeModelServer& s) { s.stop(); }, false, {}},
        {"installed, not answering", true, [](FakeModelServer& s) { s.stop(); }, false, {}},
        {"answering 404", true, [](FakeModelServer& s) { s.set_behaviour("/api/tags", {.status = 404}); }, false, {}},
        {"non-JSON list", true, [](FakeModelServer& s) { s.set_behaviour("/api/tags", {.body = "<html>"}); }, true, {}},
        {"JSON without models", true, [](FakeModelServer& s) { s.set_behaviour("/api/tags", {.body = R"({"x":1})"}); },
         true, {}},
        {"duplicate models key", true,
         [](FakeModelServer& s) { s.set_behaviour("/api/tags", {.json = JsonFault::duplicate_key}); }, true, {}},
        {"slower than the limit", true,
         [](FakeModelServer& s) { s.set_behaviour("/api/tags", {.header_delay = 5s}); }, false, {}},
        {"answering", true, [](FakeModelServer&) {}, true, {"llama3.2:3b", "nomic-embed-text:latest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row: some rows stop it or change a route, and that must not carry
        // over to the next.
        FakeModelServer server;
        server.set_models({"llama3.2:3b", "nomic-embed-text:latest"});
        auto env = env_on(server);
        if (c.installed) {
            fs::create_directories(data / "runtime" / "bin");
            // The data folder is shared by the rows, so an earlier one may have left its copy
            // here; without overwrite_existing the copy would fail on it.
            fs::copy_file(TLX_FAKE_OLLAMA, data / "runtime" / "bin" / "ollama", fs::copy_options::overwrite_existing);
        } else {
            // Removing a file that is not there is no error, so this also works in the first row,
            // before a copy was made.
            fs::remove(data / "runtime" / "bin" / "ollama");
        }
        c.shape(server);
        OllamaRuntime rt(env);
        const auto status = rt.probe_ollama_status();
        EXPECT_EQ(status.installed, c.installed);
        EXPECT_EQ(status.running, c.running);
        EXPECT_EQ(status.models, c.models);
    }
}

// Two wrong candidates at once: a directory bearing the program's name, and a plain file without
// execute permission. Neither may be returned. The file is accepted as soon as its mode changes,
// although its content is no program, so this place is judged by file type and mode.
TEST_F(StatusTest, CandidatesMustBeRegularExecutableFiles) {
    FakeModelServer server;
    auto env = env_on(server);
    fs::create_directories(home / ".local" / "bin" / "ollama");  // a folder
    fs::create_directories(data / "runtime" / "bin");
    write_file(data / "runtime" / "bin" / "ollama", "not executable");
    {
        // This runtime ends with the block; the lookup after the mode change starts from a new one
        // that remembers nothing.
        OllamaRuntime rt(env);
        EXPECT_EQ(rt.locate_ollama_binary(), std::nullopt);
    }
    fs::permissions(data / "runtime" / "bin" / "ollama", fs::perms::owner_all);
    OllamaRuntime rt(env);
    EXPECT_EQ(rt.locate_ollama_binary(), data / "runtime" / "bin" / "ollama");
}

// The logged version checks show when a search is made: two misses give 2, the find gives 3, and
// later lookups stay at 3 because the kept path is not run again. Once the file is removed, the
// kept path must not be returned either.
TEST_F(StatusTest, PathProgramIsSearchedAgainUntilFoundThenKeptWhileThere) {
    FakeModelServer server;
    auto env = env_on(server);
    fs::copy_file(TLX_FAKE_OLLAMA, bin / "ollama");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    env.path_program = "ollama";
    // The probe must see each search through: a version check slowed past the
    // usual wait by a loaded machine would otherwise still be running when the
    // calls are counted.
    env.timings.probe_search_wait = 30s;

    // The program is present and executable, but its version check fails, and that alone must keep
    // it from being reported.
    control_file("version_exit", "1");
    OllamaRuntime rt(env);
    EXPECT_EQ(rt.locate_ollama_binary(), std::nullopt);
    EXPECT_FALSE(rt.probe_ollama_status().installed);
    EXPECT_EQ(count_calls("--version"), 2u) << "a search that found nothing is made again at the next lookup";

    // Mended in place, without a reset: the next lookup finds it.
    control_file("version_exit", "0");
    const auto found = rt.locate_ollama_binary();
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(*found, bin / "ollama");
    EXPECT_EQ(count_calls("--version"), 3u);
    // A found program is kept while it is there: no new version check.
    EXPECT_EQ(rt.locate_ollama_binary(), bin / "ollama");
    EXPECT_TRUE(rt.probe_ollama_status().installed);
    EXPECT_EQ(count_calls("--version"), 3u);

    // Gone: searched again, and missed.
    fs::remove(bin / "ollama");
    EXPECT_EQ(rt.locate_ollama_binary(), std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
}

// Both the lookup and the probe miss first, on the same runtime. Neither miss may be remembered,
// as the caches are not reset before the file appears.
TEST_F(StatusTest, ProgramPutInPlaceAfterAMissIsFoundByTheNextLookup) {
    FakeModelServer server;
    OllamaRuntime rt(env_on(server));
    EXPECT_EQ(rt.locate_ollama_binary(), std::nullopt);
    EXPECT_FALSE(rt.probe_ollama_status().installed);
    fs::create_directories(home / ".local" / "bin");
    fs::copy_file(TLX_FAKE_OLLAMA, home / ".local" / "bin" / "ollama");
    EXPECT_EQ(rt.locate_ollama_binary(), home / ".local" / "bin" / "ollama");
    EXPECT_TRUE(rt.probe_ollama_status().installed);
}

// The probe waits only 50 ms for the search, while the check may hang for 6 s. It must then report
// the server as running and the program as not installed, without waiting for the check's end.
TEST_F(StatusTest, HungVersionCheckDoesNotHoldTheProbe) {
    FakeModelServer server;
    auto env = env_on(server);
    // Long enough for a sanitizer-built fake to start and log its call on a loaded machine.
    env.timings.version_check_limit = 6000ms;
    env.timings.probe_search_wait = 50ms;
    fs::copy_file(TLX_FAKE_OLLAMA, bin / "ollama");
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    env.path_program = "ollama";
    control_file("version_hang", "");

    OllamaRuntime rt(env);
    const auto t0 = std::chrono::steady_clock::now();
    const auto status = rt.probe_ollama_status();
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.installed);
    // The bound lies between the 50 ms wait and the 6000 ms limit: room for a slow machine, yet
    // too short for a probe that sat through the check.
    EXPECT_LT(spent, 4000ms) << "the probe waited for the whole version check";
    // The hung check itself ends at its limit, as nothing found, its process group killed.
    EXPECT_EQ(rt.locate_ollama_binary(), std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
    const auto version = calls();
    ASSERT_FALSE(version.empty());
    // The killed check must also be waited for, or it would stay behind as a zombie process.
    EXPECT_TRUE(wait_until_reaped(version.front().pid));
}

// Age counts in whole seconds and 3 is still fresh: 3900 ms counts as 3, 4000 ms as 4, which
// brings the second request. A reset drops the answer whatever its age, hence the third.
TEST_F(StatusTest, CachedStatusLivesThreeWholeSeconds) {
    FakeModelServer server;
    OllamaRuntime rt(env_on(server));
    rt.get_ollama_status_cached();
    EXPECT_EQ(server.count("/api/tags"), 1u);
    clock.advance(3900ms);
    rt.get_ollama_status_cached();
    EXPECT_EQ(server.count("/api/tags"), 1u) << "3.9 s old is still fresh";
    clock.advance(100ms);
    rt.get_ollama_status_cached();
    EXPECT_EQ(server.count("/api/tags"), 2u) << "4.0 s old is stale";
    rt.reset_ollama_caches();
    rt.get_ollama_status_cached();
    EXPECT_EQ(server.count("/api/tags"), 3u);
}

// The monitor's probe and a caller's can overlap: one that began while the
// server was not up yet and ends last must not replace the newer answer.
TEST_F(StatusTest, AProbeThatBeganFirstAndEndsLastKeepsTheNewerAnswer) {
    FakeModelServer server;
    OllamaRuntime rt(env_on(server));
    // Left to itself the first probe would report not running, after 1.5 s. That delay stays under
    // the 2 s limit set in env_on.
    server.set_behaviour("/api/tags", RouteBehaviour{.status = 500, .header_delay = 1500ms});
    std::thread first([&] { EXPECT_TRUE(rt.refresh_ollama_status().running) << "it is given the newer answer"; });
    // The slow request must have reached the server before the route is cleared; otherwise the
    // first probe could get the quick answer, or begin second.
    ASSERT_TRUE(eventually([&] { return server.count("/api/tags") == 1; }));
    server.clear_behaviour("/api/tags");
    EXPECT_TRUE(rt.refresh_ollama_status().running);
    // Only after the join has the older answer come in, so only then does the cached read show
    // which one was kept.
    first.join();
    EXPECT_TRUE(rt.get_ollama_status_cached().running) << "the older probe's answer replaced the newer one";
    EXPECT_EQ(server.count("/api/tags"), 2u);
}

// A name without a tag matches any tag of that model, so llama3.2 finds llama3.2:3b. A name with a
// tag must match whole, which rules out llama3.2:3. A mere prefix such as llama3, or other letter
// case, does not match.
TEST_F(StatusTest, ModelInstalledByExactNameOrAnyTag) {
    FakeModelServer server;
    server.set_models({"llama3.2:3b", "nomic-embed-text:v1.5"});
    OllamaRuntime rt(env_on(server));
    const std::pair<const char*, bool> cases[] = {
        {"llama3.2:3b", true},  {"llama3.2", true},  {"llama3", false},           {"llama3.2:3", false},
        {"Llama3.2:3b", false}, {"nomic-embed-text", true}, {"nomic-embed", false}, {"", false},
    };
    for (const auto& [name, installed] : cases) EXPECT_EQ(rt.is_model_installed(name), installed) << name;
    // The eight lookups share one request, since the clock stands still and the cached status
    // stays fresh.
    EXPECT_EQ(server.count("/api/tags"), 1u);
}

TEST_F(StatusTest, FreeSpaceByLongestMountAndCachedFor44Seconds) {
    // A mount table of one real mount: "/" measured at the deepest existing ancestor.
    const std::string root_only = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
    const auto free_gb = ollama::measure_free_space_gb(data / "models" / "not" / "there", root_only);
    ASSERT_TRUE(free_gb);
    EXPECT_GE(*free_gb, 0.0);
    // Holds only for a value rounded to tenths: 120.4 gives 1204, whereas 120.43 would give 1204.3
    // against 1204.
    EXPECT_DOUBLE_EQ(*free_gb * 10, std::round(*free_gb * 10));
    // No mount point holds the path: none ("/mnt/x" does not hold "/mnt/xy").
    EXPECT_EQ(ollama::measure_free_space_gb("/mnt/xy/models", "30 1 8:2 / /mnt/x rw - ext4 /dev/sdb rw\n"), std::nullopt);

    FakeModelServer server;
    auto env = env_on(server);
    env.mountinfo = tmp / "mountinfo";
    write_file(env.mountinfo, root_only);
    OllamaRuntime rt(env);
    const auto first = rt.get_models_disk_free_gb();
    ASSERT_TRUE(first);
    fs::remove(env.mountinfo);  // a new listing would now find no disk
    // 44.9 s counts as 44 and keeps the figure. At 45.0 s the table is read again, and the missing
    // file gives nullopt, not the old figure.
    clock.advance(44900ms);
    EXPECT_EQ(rt.get_models_disk_free_gb(), first) << "44 whole seconds old is still used";
    clock.advance(100ms);
    EXPECT_EQ(rt.get_models_disk_free_gb(), std::nullopt);
}

// The 2 s probe limit from env_on must not reach this client: it gets 15 s to connect and 600 s
// for the request.
TEST_F(StatusTest, ClientForGenerationCalls) {
    FakeModelServer server;
    OllamaRuntime rt(env_on(server));
    auto client = rt.build_ollama_client();
    ASSERT_TRUE(client);
    const auto request = client->request("POST", "/api/embeddings", "{}");
    EXPECT_EQ(request.url, server.url() + "/api/embeddings");
    EXPECT_EQ(request.connect_timeout, 15s);
    EXPECT_EQ(request.timeout, 600s);
}

}  // namespace
}  // namespace tolvaranix::testing
