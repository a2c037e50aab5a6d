// The program itself, paired with the fake relay backend, during the start-up
// sync of a linked folder of large files (20 chunks each, 100 ms an
// embedding), ended as a desktop session ends it: SIGTERM, a session
// manager's SIGTERM then SIGHUP 50 ms later, or its display gone. Each is the
// quit: exit 0, the host's own quit within its deadline, the relay told
// "going away", the store's log checkpointed away, nothing left running, and
// the next start takes the link up again.
//
// The program reaches its model server at its fixed address, which this test
// takes; it runs with no session bus, so its credentials and seal key come
// from its own folders, never from the keyring other tests share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "context/store/context_store.hpp"
#include "context/store/host_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "lib/credentials.hpp"
#include "lib/settings.hpp"
#include "lib/startup.hpp"
#include "support/closed_ports.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/fake_model_server.hpp"
#include "support/host_program.hpp"
#include "support/private_display.hpp"
#include "support/quit_marker.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kModelServerPort = 11434;
constexpr int kFiles = 4;

enum class EndBy { sigterm, sigterm_then_sighup, display_end };

struct EndCase {
    const char* name;
    EndBy by;
};

const EndCase kEndCases[] = {
    {"SIGTERM", EndBy::sigterm},
    {"SIGTERM puis SIGHUP 50 ms après", EndBy::sigterm_then_sighup},
    {"fin de l'affichage", EndBy::display_end},
};

// About 20 chunks of the default 400-token window, each file its own text.
std::string large_text(int file) {
    std::string text;
    for (int word = 0; text.size() < 28'000; ++word) text += fmt::format("fichier{}mot{} ", file, word);
    return text;
}

using Env = testing::ProgramEnv;

// One host's own folders; no session bus, so no shared keyring. The relay
// reads its backend from the stored credentials; every other outside address
// is a closed port.
Env host_env(const fs::path& home) {
    Env env = testing::closed_port_addresses();
    env.insert({{"HOME", (home / "home").string()},
                {"XDG_DATA_HOME", (home / "share").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                {"TLX_FAKE_OLLAMA_DIR", (home / "fake-ollama").string()}});
    return env;
}

std::string how_ended(int status) {
    return WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status)) : fmt::format("code {}", WEXITSTATUS(status));
}

// The last session's close frame from the host, if it sent one.
std::optional<std::uint16_t> close_code_sent(const testing::FakeRelayBackend& backend) {
    if (backend.peers_accepted() == 0) return std::nullopt;
    const auto peer = backend.peer(backend.peers_accepted() - 1, 1s);
    if (!peer || !peer->wait_closed(10s)) return std::nullopt;
    for (const auto& f : peer->frames())
        if (f.kind == testing::FrameKind::close && !f.outgoing) return f.close_code;
    return std::nullopt;
}

void check_end(const EndCase& c, testing::FakeModelServer& models) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const Env env = host_env(home.path());
    for (const char* dir : {"home/.local/bin", "share/Tolvaranix", "config", "cache", "run", "fake-ollama", "docs"})
        fs::create_directories(home.path() / dir);
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    fs::copy_file(TLX_FAKE_OLLAMA, home.path() / "home/.local/bin/ollama");
    for (int i = 0; i < kFiles; ++i) testing::write_text(home.path() / "docs" / fmt::format("grand-{}.md", i), large_text(i));
    testing::FakeRelayBackend backend;
    testing::write_text(home.path() / "share/Tolvaranix/credentials.json",
                        lib::credentials_to_json({.host_id = "hote-fin",
                                                  .device_secret = "secret-fin",
                                                  .supabase_url = backend.url()}));
    // The folder linked in the store as the program keeps it, before it starts.
    std::map<std::string, std::optional<std::string>> child_env(env.begin(), env.end());
    child_env["TLX_TEST_DOCS"] = (home.path() / "docs").string();
    const auto linked = testing::rerun_in_child(child_env);
    ASSERT_EQ(linked.exit_code, 0) << linked.output;

    std::optional<testing::PrivateDisplay> display =
        c.by == EndBy::display_end ? testing::PrivateDisplay::start() : std::nullopt;
    Env first_env = env;
    if (c.by == EndBy::display_end) {
        ASSERT_TRUE(display) << "Xvfb n'a pas démarré";
        first_env["DISPLAY"] = display->name();
    }
    const std::size_t before = models.count("/api/embeddings");
    testing::HostProgram host(TLX_HOST_PROGRAM, home.path() / "first.log", first_env);
    ASSERT_GT(host.pid(), 0);
    // The paired start's sync of every link is under way, its session open.
    ASSERT_TRUE(wait_until([&] { return models.count("/api/embeddings") >= before + 3; }, 180s)) << host.output();
    ASSERT_GE(backend.peers_accepted(), 1u) << host.output();

    const auto sent = std::chrono::steady_clock::now();
    switch (c.by) {
        case EndBy::sigterm: ::kill(host.pid(), SIGTERM); break;
        case EndBy::sigterm_then_sighup:
            ::kill(host.pid(), SIGTERM);
            std::this_thread::sleep_for(50ms);
            ::kill(host.pid(), SIGHUP);
            break;
        case EndBy::display_end: display.reset(); break;
    }
    const auto status = host.wait(60s);
    const std::string output = host.output();
    ASSERT_TRUE(status) << "le host ne s'est pas arrêté\n" << output;
    EXPECT_EQ(how_ended(*status), "code 0") << output;
    EXPECT_THAT(output, Not(HasSubstr("encore en cours")));
    if (c.by == EndBy::display_end) {
        EXPECT_THAT(output, HasSubstr("Affichage perdu : arrêt du host"));
    }
    const auto marker = testing::quit_marker(output);
    ASSERT_TRUE(marker) << output;
    EXPECT_GE(marker->began + 1ms, sent);
    EXPECT_LT(marker->length, lib::kShutdownDeadline + testing::kQuitSlack) << output;
    EXPECT_EQ(close_code_sent(backend), std::optional<std::uint16_t>(1001)) << output;
    std::error_code ec;
    const auto log = fs::file_size(home.path() / "share/Tolvaranix" / (std::string(store::sealed_db_name) + "-wal"), ec);
    EXPECT_TRUE(ec || log == 0) << "journal de " << log << " octets";

    // The next start takes the interrupted link up: its files are embedded again.
    const std::size_t resumed_from = models.count("/api/embeddings");
    testing::HostProgram next(TLX_HOST_PROGRAM, home.path() / "next.log", env);
    ASSERT_GT(next.pid(), 0);
    EXPECT_TRUE(wait_until([&] { return models.count("/api/embeddings") >= resumed_from + 3; }, 180s)) << next.output();
    ::kill(next.pid(), SIGTERM);
    const auto next_status = next.wait(60s);
    ASSERT_TRUE(next_status) << next.output();
    EXPECT_EQ(how_ended(*next_status), "code 0") << next.output();
}

TEST(HostProgramQuit, ASignalOrTheDisplaysEndDuringALinkSyncIsTheQuit) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (testing::in_child()) {
        store::ContextStore& st = store::host_context_store();
        auto kb = store::insert_knowledge_base(st, "Documents", "", lib::ContextLimitsSettings{});
        ASSERT_TRUE(kb) << kb.error().text();
        auto link = store::insert_context_link(st, kb->id, "folder", std::getenv("TLX_TEST_DOCS"), true, std::nullopt);
        ASSERT_TRUE(link) << link.error().text();
        ASSERT_TRUE(st.close());
        return;
    }
    std::unique_ptr<testing::FakeModelServer> models;
    try {
        models = std::make_unique<testing::FakeModelServer>(kModelServerPort);
    } catch (...) {
        GTEST_SKIP() << "le port " << kModelServerPort << " du serveur de modèles est pris";
    }
    models->set_models({"nomic-embed-text:latest"});
    models->set_behaviour("/api/embeddings", {.header_delay = 100ms});
    for (const EndCase& c : kEndCases) check_end(c, *models);
}

}  // namespace
}  // namespace tolvaranix
