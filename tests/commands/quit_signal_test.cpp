// The quit from a signal and from "Quitter" in the real window, with work
// under way that the quit must end in time: a folder's link sync, a model
// pull held by the model server, the start-up sync job of every link. Each
// case runs the whole application in a child process, wired as the program
// wires its quit (signals watched by the event loop, the same first step and
// the same end of the window commands and of the store).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "commands/command_services.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_driver.hpp"
#include "commands/quit_signals.hpp"
#include "commands/window_driver.hpp"
#include "commands/window_host.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "jobs/jobs.hpp"
#include "lib/data_dir.hpp"
#include "ollama/runtime.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/fake_model_server.hpp"
#include "support/proc_stat.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Driver;
using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class QuitWork { link_sync, held_pull, startup_sync };
enum class QuitBy { sigterm, tray };

struct QuitCase {
    const char* name;
    QuitWork work;
    QuitBy quit;
};

const QuitCase kQuitCases[] = {
    {"SIGTERM pendant la synchronisation d'un lien", QuitWork::link_sync, QuitBy::sigterm},
    {"SIGTERM pendant un téléchargement retenu", QuitWork::held_pull, QuitBy::sigterm},
    {"SIGTERM pendant la synchronisation de démarrage", QuitWork::startup_sync, QuitBy::sigterm},
    {"« Quitter » pendant un téléchargement retenu", QuitWork::held_pull, QuitBy::tray},
};

// Every process the fake "ollama" program ran or forked.
std::vector<pid_t> fake_program_processes(const fs::path& control) {
    std::vector<pid_t> out;
    std::ifstream calls(control / "calls.log");
    for (std::string line; std::getline(calls, line);) out.push_back(std::stoi(line));
    std::ifstream children(control / "pull_children");
    for (std::string line; std::getline(children, line);) out.push_back(std::stoi(line));
    return out;
}

void check_quit_case(const QuitCase& c) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const auto docs = home.path() / "docs";
    fs::create_directories(docs);
    for (int i = 0; i < 200; ++i)
        std::ofstream(docs / fmt::format("note-{:03}.md", i)) << "# Note " << i << "\n\n" << std::string(600, 'a' + i % 26) << "\n";
    const auto control = home.path() / "fake-ollama";
    fs::create_directories(control);
    fs::create_directories(home.path() / "bin");
    fs::copy_file(TLX_FAKE_OLLAMA, home.path() / "bin" / "ollama");
    // Pulling until the end of the test, the child holding the pipes too.
    testing::write_text(control / "pull_script", "out {\"status\":\"pulling manifest\"}\nfork\nwait never\n");
    auto run = testing::rerun_in_child({{"XDG_DATA_HOME", (home.path() / "share").string()},
                                        {"TLX_TEST_DOCS", docs.string()},
                                        {"TLX_TEST_OLLAMA", (home.path() / "bin" / "ollama").string()},
                                        {"TLX_FAKE_OLLAMA_DIR", control.string()},
                                        {"TLX_QUIT_CASE", std::to_string(&c - kQuitCases)}});
    testing::expect_driver_ok(run);
    EXPECT_THAT(run.output, HasSubstr("TRAVAIL EN COURS"));
    EXPECT_THAT(run.output, Not(HasSubstr("encore en cours")));
    if (c.quit == QuitBy::sigterm) {
        EXPECT_THAT(run.output, HasSubstr("Signal SIGTERM reçu"));
    }
    const auto at = run.output.find("QUITTER ");
    ASSERT_NE(at, std::string::npos) << run.output;
    const auto quit = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(run.output.substr(at + 8))));
    // The exit's own deadline and a margin for the load.
    EXPECT_LT(run.ended - quit, lib::kShutdownDeadline + 1s);

    std::optional<fs::path> main;
    ASSERT_TRUE(fs::is_directory(home.path() / "share")) << run.output;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / "share"))
        if (e.path().filename() == store::sealed_db_name) main = e.path();
    ASSERT_TRUE(main) << run.output;
    std::error_code ec;
    const auto log = fs::file_size(main->string() + "-wal", ec);
    EXPECT_TRUE(ec || log == 0) << "journal de " << log << " octets";

    if (c.work == QuitWork::held_pull) {
        const auto started = fake_program_processes(control);
        EXPECT_GE(started.size(), 2u) << "pas de pull ni de son enfant";
        for (pid_t pid : started) {
            EXPECT_TRUE(wait_until([pid] { return testing::process_gone(pid); }, 10s)) << "le processus " << pid << " vit encore";
            EXPECT_FALSE(testing::group_alive(pid)) << "le groupe " << pid << " vit encore";
        }
    }
}

TEST(HostQuit, ASignalOrQuitterEndsTheWorkUnderWayWithinTheDeadline) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        for (const QuitCase& c : kQuitCases) check_quit_case(c);
        return;
    }
    const QuitCase& c = kQuitCases[std::atoi(std::getenv("TLX_QUIT_CASE"))];
    ASSERT_TRUE(commands::install_quit_signals());

    static store::ContextStore* st = new store::ContextStore(store::ContextStoreConfig{
        .data_dir = [] { return lib::resolve_data_dir(); }, .keys = std::make_shared<platform::FixedSealKeyProvider>(0x42)});
    // Each vector held long enough that a sync is still running at the quit.
    static testing::FakeModelServer* models = new testing::FakeModelServer();
    models->set_models({"nomic-embed-text:latest"});
    models->set_behaviour("/api/embeddings", {.header_delay = 150ms});
    ollama::Environment env;
    env.base_url = models->url();
    env.data_dir = [] { return lib::resolve_data_dir(); };
    env.candidates = [] { return std::vector<fs::path>{std::getenv("TLX_TEST_OLLAMA")}; };
    env.path_program = "tlx-absent-program";
    env.is_paired = [] { return false; };
    env.emit_host_status = [] {};
    env.stop = runtime::host_runtime().stop_token();
    env.timings.status_fresh = std::chrono::hours(24);
    static ollama::OllamaRuntime* model_runtime = new ollama::OllamaRuntime(env);
    model_runtime->cache_ollama_status({.installed = true, .running = true, .models = {"nomic-embed-text:latest"}});
    static const sync::SyncServices* sync_services =
        new sync::SyncServices(sync::SyncServices::with_index(indexing::IndexServices::for_runtime(*model_runtime)));

    jobs::JobServices job_services = jobs::default_job_services();
    job_services.ensure_context_db = [] { return st->ensure_context_db(); };
    job_services.list_all_context_links = [] { return store::list_all_context_links(*st); };
    job_services.is_model_installed = [](std::string_view) { return true; };
    job_services.sync_link = [](std::string_view link_id) {
        return sync::sync_link(*st, link_id, *sync_services, sync::IfRunning::wait);
    };
    ASSERT_TRUE(jobs::install_job_services(std::move(job_services)));

    commands::CommandServices services = commands::CommandServices::for_host();
    services.store = []() -> store::ContextStore& { return *st; };
    services.ollama = []() -> ollama::OllamaRuntime& { return *model_runtime; };
    services.sync = []() -> const sync::SyncServices& { return *sync_services; };
    static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));

    testing::WindowRun run;
    run.tasks.init_tray_status = [&c](platform::AppHandle app) {
        // Driver's checks, its report printed here: the quit is the case's own.
        Driver d(app);
        std::vector<std::string> failures;
        auto check = [&](bool ok, std::string what) {
            if (!ok) failures.push_back(std::move(what));
        };
        check(testing::wait_for_page(app), "la page ne s'est pas chargée");
        auto invoke = [&](const std::string& key, const nlohmann::json& args) {
            return d.page("window.__TOLVARANIX__.invoke(" + nlohmann::json(key).dump() + ", " + args.dump() +
                          ").then(v => console.log(JSON.stringify(v)), e => console.log(String(e))); return true;");
        };
        // The store is open in every case: the quit must leave it checkpointed.
        const std::string made = d.page("return (await window.__TOLVARANIX__.invoke('create_knowledge_base', "
                                        "{name: 'Notes', description: ''})).id;");
        const auto parsed = nlohmann::json::parse(made, nullptr, false);
        check(parsed.is_string(), "base : " + made);
        const std::string kb = parsed.is_string() ? parsed.get<std::string>() : made;
        const std::string folder = std::getenv("TLX_TEST_DOCS");
        bool under_way = false;
        if (c.work == QuitWork::held_pull) {
            invoke("pull_model", {{"model", "llama3.2:3b"}});
            under_way = wait_until([] { return fs::exists(fs::path(std::getenv("TLX_FAKE_OLLAMA_DIR")) / "pull_children"); }, 60s);
        } else {
            if (c.work == QuitWork::link_sync) {
                invoke("link_context_folder", {{"kbId", kb}, {"path", folder}, {"recursive", true}});
            } else {
                // As a paired host's start queues it: one job for every link.
                auto link = store::insert_context_link(*st, kb, "folder", folder, true, std::nullopt);
                check(link.has_value(), "lien : " + (link ? std::string() : link.error().text()));
                auto job = jobs::start_job({.kind = records::JobKind::context_sync_all});
                check(job.has_value(), "tâche de démarrage : " + (job ? std::string() : job.error().text()));
            }
            under_way = wait_until([] { return models->count("/api/embeddings") >= 3; }, 60s);
        }
        check(under_way, "le travail n'a pas commencé");
        if (under_way) fmt::print("TRAVAIL EN COURS\n");
        for (const auto& f : failures) fmt::print("ÉCHEC: {}\n", f);
        if (failures.empty()) fmt::print("PILOTE OK\n");
        fmt::print("QUITTER {}\n", std::chrono::steady_clock::now().time_since_epoch().count());
        std::fflush(stdout);
        if (c.quit == QuitBy::sigterm) ::kill(::getpid(), SIGTERM);
        else testing::tray_menu(app, "Quitter");
    };
    run.dispatch = [](platform::Invocation call, platform::Responder r) { dispatcher->dispatch(std::move(call), std::move(r)); };
    auto parts = testing::window_parts(std::move(run));
    commands::watch_host_quit_signals();
    parts.stop_work = commands::begin_host_quit;
    parts.before_exit = [](std::chrono::milliseconds left) { commands::end_host_work(*dispatcher, *st, left); };
    lib::run(std::move(parts));
}

// A second signal while the quit runs ends the process at once, whatever
// the quit still waits for.
TEST(HostQuit, ASecondSignalDuringTheQuitEndsAtOnce) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({});
        EXPECT_THAT(run.output, HasSubstr("Signal SIGTERM reçu"));
        EXPECT_THAT(run.output, HasSubstr("ARRÊT COMMENCÉ"));
        EXPECT_THAT(run.output, Not(HasSubstr("ATTENTE FINIE")));
        EXPECT_EQ(run.exit_code, -1) << "fin normale : " << run.output;
        return;
    }
    ASSERT_TRUE(commands::install_quit_signals());
    testing::WindowRun run;
    run.tasks.init_tray_status = [](platform::AppHandle app) {
        (void)testing::wait_for_page(app);
        ::kill(::getpid(), SIGTERM);
    };
    auto parts = testing::window_parts(std::move(run));
    commands::watch_host_quit_signals();
    parts.stop_work = [] {
        commands::begin_host_quit();
        fmt::print("ARRÊT COMMENCÉ\n");
        std::fflush(stdout);
        // Another signal kind than the first: the quit's own reset is what ends it.
        std::thread([] {
            std::this_thread::sleep_for(100ms);
            ::kill(::getpid(), SIGINT);
        }).detach();
    };
    parts.before_exit = [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(60s);
        fmt::print("ATTENTE FINIE\n");
    };
    lib::run(std::move(parts));
}

}  // namespace
}  // namespace tolvaranix
