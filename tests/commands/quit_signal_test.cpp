// The quit from a signal and from "Quitter" in the real window, with work
// under way that the quit must end in time: a folder's link sync, a model
// pull held by the model server (asked by the window or by the relay), the
// start-up sync job of every link. Each case runs the whole application in a
// child process, paired with a fake cloud backend that the parent runs, and
// wired as the program wires its start (the relay's autostart, which starts
// the sync services and their start-up sync) and its quit (signals watched
// by the event loop, the same first step, the same end of the window
// commands, of the store and of the relay's sessions). The backend must have
// seen the relay session close as "going away".
#include <gmock/gmock.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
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
#include "context/scheduled_sync/scheduled_sync.hpp"
#include "context/store/context_store.hpp"
#include "context/store/heartbeat_summary.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/sync/interrupted_work.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/folder_watcher.hpp"
#include "context/watcher/sync_services.hpp"
#include "history/history_store.hpp"
#include "jobs/jobs.hpp"
#include "lib/credentials.hpp"
#include "lib/data_dir.hpp"
#include "lib/host_status.hpp"
#include "lib/settings_store.hpp"
#include "lib/startup.hpp"
#include "ollama/progress.hpp"
#include "ollama/runtime.hpp"
#include "platform/seal/seal_key.hpp"
#include "relay/dispatch.hpp"
#include "relay/handlers/install.hpp"
#include "relay/session/relay_loops.hpp"
#include "relay/start_relay.hpp"
#include "relay_outbound/state.hpp"
#include "support/closed_port_updates.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/fake_model_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/proc_stat.hpp"
#include "support/quit_marker.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"

namespace tolvaranix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Driver;
using testing::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// held_pull: the window's "pull_model"; relay_pull: a relay "model.pull",
// which runs the same pull of the model runtime.
enum class QuitWork { link_sync, held_pull, relay_pull, startup_sync };
enum class QuitBy { sigterm, tray };

struct QuitCase {
    const char* name;
    QuitWork work;
    QuitBy quit;
};

const QuitCase kQuitCases[] = {
    {"SIGTERM pendant la synchronisation d'un lien", QuitWork::link_sync, QuitBy::sigterm},
    {"SIGTERM pendant un téléchargement retenu", QuitWork::held_pull, QuitBy::sigterm},
    {"SIGTERM pendant un téléchargement demandé par le relais", QuitWork::relay_pull, QuitBy::sigterm},
    {"SIGTERM pendant la synchronisation de démarrage", QuitWork::startup_sync, QuitBy::sigterm},
    {"« Quitter » pendant un téléchargement retenu", QuitWork::held_pull, QuitBy::tray},
};

constexpr const char* kPulledModel = "llama3.2:3b";
// Written by the parent once the backend got the relay pull's first progress.
constexpr const char* kRelayProgressSeen = "relay_progress_seen";

bool pulls(QuitWork work) { return work == QuitWork::held_pull || work == QuitWork::relay_pull; }

// The parent's side of a relay pull: once the host's session is open, the
// backend asks for the pull, then tells the child when its progress came.
void ask_relay_pull(const testing::FakeRelayBackend& backend, const fs::path& control, std::stop_token stop) {
    std::optional<testing::FakeRelayPeer> peer;
    while (!peer && !stop.stop_requested()) peer = backend.peer(0, 100ms);
    if (!peer) return;
    peer->send_text(nlohmann::json{{"type", "model.pull"}, {"payload", {{"model", kPulledModel}}}, {"requestId", "pull-1"}}
                        .dump());
    const auto progress = [](const std::vector<testing::RecordedFrame>& frames) {
        for (const auto& f : frames)
            if (f.kind == testing::FrameKind::text && f.data.find("\"model.pull.progress\"") != std::string::npos) return true;
        return false;
    };
    while (!stop.stop_requested())
        if (peer->wait_for(progress, 100ms)) return testing::write_text(control / kRelayProgressSeen, "");
}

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
    // Here, out of the child: what the backend saw outlives the child.
    testing::FakeRelayBackend backend;
    testing::ChildRun run;
    {
        std::jthread relay_pull;
        if (c.work == QuitWork::relay_pull)
            relay_pull = std::jthread([&](std::stop_token stop) { ask_relay_pull(backend, control, stop); });
        run = testing::rerun_in_child({{"XDG_DATA_HOME", (home.path() / "share").string()},
                                       {"TLX_TEST_DOCS", docs.string()},
                                       {"TLX_TEST_OLLAMA", (home.path() / "bin" / "ollama").string()},
                                       {"TLX_FAKE_OLLAMA_DIR", control.string()},
                                       {"TLX_TEST_BACKEND", backend.url()},
                                       {"TLX_QUIT_CASE", std::to_string(&c - kQuitCases)}});
    }
    testing::expect_driver_ok(run);
    EXPECT_THAT(run.output, HasSubstr("TRAVAIL EN COURS"));
    EXPECT_THAT(run.output, Not(HasSubstr("encore en cours")));
    if (c.quit == QuitBy::sigterm) {
        EXPECT_THAT(run.output, HasSubstr("Signal SIGTERM reçu"));
    }
    const auto at = run.output.find("QUITTER ");
    ASSERT_NE(at, std::string::npos) << run.output;
    const auto quit = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(run.output.substr(at + 8))));
    // The host's own quit keeps its deadline; the process's end, which a
    // loaded sanitizer build stretches after the exit call, has a bound of its own.
    const auto marker = testing::quit_marker(run.output);
    ASSERT_TRUE(marker) << run.output;
    EXPECT_GE(marker->began + 1ms, quit);
    EXPECT_LT(marker->length, lib::kShutdownDeadline + testing::kQuitSlack) << run.output;
    EXPECT_LT(run.ended - quit, 30s);

    // The host's one session closed with the quit as "going away", before
    // the process ended its connection.
    ASSERT_GE(backend.peers_accepted(), 1u) << run.output;
    const auto peer = backend.peer(backend.peers_accepted() - 1, 1s);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->wait_closed(10s));
    std::optional<testing::RecordedFrame> close;
    for (const auto& f : peer->frames())
        if (f.kind == testing::FrameKind::close && !f.outgoing) close = f;
    ASSERT_TRUE(close) << "la connexion au relais a été coupée sans fermeture\n" << run.output;
    EXPECT_EQ(close->close_code, 1001);
    EXPECT_GE(close->at, quit) << "fermeture avant l'arrêt";

    std::optional<fs::path> main;
    ASSERT_TRUE(fs::is_directory(home.path() / "share")) << run.output;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / "share"))
        if (e.path().filename() == store::sealed_db_name) main = e.path();
    ASSERT_TRUE(main) << run.output;
    std::error_code ec;
    const auto log = fs::file_size(main->string() + "-wal", ec);
    EXPECT_TRUE(ec || log == 0) << "journal de " << log << " octets";

    if (pulls(c.work)) {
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

    // Paired with the parent's backend; the credentials in memory as the keyring would hold them.
    static platform::MemoryCredentialStore* keyring = new platform::MemoryCredentialStore();
    static lib::SecretStorage* secrets = new lib::SecretStorage{
        .store = keyring,
        .local_app_data = [] { return std::optional<fs::path>(std::getenv("XDG_DATA_HOME")); },
        .data_dir = [] { return lib::resolve_data_dir(); }};
    ASSERT_TRUE(lib::store_credentials(*secrets, {.host_id = "hote-arret",
                                                  .device_secret = "secret-arret",
                                                  .supabase_url = std::string(std::getenv("TLX_TEST_BACKEND"))}));
    static const auto load_credentials = [] { return lib::load_credentials(*secrets); };

    static store::ContextStore* st = new store::ContextStore(store::ContextStoreConfig{
        .data_dir = [] { return lib::resolve_data_dir(); }, .keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)});
    const std::string folder = std::getenv("TLX_TEST_DOCS");
    if (c.work == QuitWork::startup_sync) {
        // Linked before the start: the paired start's sync of every link takes it.
        auto kb = store::insert_knowledge_base(*st, "Documents", "", lib::ContextLimitsSettings{});
        ASSERT_TRUE(kb) << kb.error().text();
        auto link = store::insert_context_link(*st, kb->id, "folder", folder, true, std::nullopt);
        ASSERT_TRUE(link) << link.error().text();
    }
    // Each vector held long enough that a sync is still running at the quit.
    static testing::FakeModelServer* models = new testing::FakeModelServer();
    models->set_models({"nomic-embed-text:latest"});
    models->set_behaviour("/api/embeddings", {.header_delay = 150ms});
    ollama::Environment env;
    env.base_url = models->url();
    env.data_dir = [] { return lib::resolve_data_dir(); };
    env.candidates = [] { return std::vector<fs::path>{std::getenv("TLX_TEST_OLLAMA")}; };
    env.path_program = "tlx-absent-program";
    env.is_paired = [] {
        auto paired = load_credentials();
        return paired && *paired;
    };
    env.emit_host_status = [] { lib::emit_host_status(); };
    env.stop = runtime::host_runtime().stop_token();
    env.timings.status_fresh = std::chrono::hours(24);
    // The program's model runtime, which the relay's handlers use too.
    ollama::set_runtime_environment(std::move(env));
    ollama::OllamaRuntime& model_runtime = ollama::runtime();
    model_runtime.cache_ollama_status({.installed = true, .running = true, .models = {"nomic-embed-text:latest"}});
    static const sync::SyncServices* sync_services =
        new sync::SyncServices(sync::SyncServices::with_index(indexing::IndexServices::for_runtime(model_runtime)));

    lib::HostStatusSources sources;
    sources.ollama_status = [] { return Result<records::OllamaStatus>(ollama::runtime().get_ollama_status_cached()); };
    sources.load_credentials = load_credentials;
    sources.list_jobs = [] { return jobs::list_jobs(); };
    lib::set_host_status_sources(std::move(sources));

    jobs::JobServices job_services = jobs::default_job_services();
    job_services.ensure_context_db = [] { return st->ensure_context_db(); };
    job_services.list_all_context_links = [] { return store::list_all_context_links(*st); };
    job_services.is_model_installed = [](std::string_view) { return true; };
    job_services.emit_host_status = [] { lib::emit_host_status(); };
    job_services.sync_link = [](std::string_view link_id) {
        return sync::sync_link(*st, link_id, *sync_services, sync::IfRunning::wait);
    };
    ASSERT_TRUE(jobs::install_job_services(std::move(job_services)));

    // The sync services as the program's: their start-up sync of every link
    // and the watcher's syncs queued as jobs; the scheduled sync and the
    // watcher read this test's store.
    static const auto recover_once = [] {
        static std::once_flag once;
        std::call_once(once, [] {
            if (auto s = sync::recover_interrupted_work(*st, lib::resolve_data_dir()); !s)
                fmt::print(stderr, "Reprise des travaux interrompus : {}\n", s.error());
        });
    };
    const auto sync_on_store = [](std::string_view link_id) { return sync::sync_link(*st, link_id, *sync_services); };
    auto sync_parts = watcher::host_sync_service_parts(
        sync_on_store, [] { lib::emit_host_status(); }, [](std::optional<std::string> link_id) {
            if (link_id) (void)jobs::start_job({.kind = records::JobKind::context_sync, .link_id = std::move(*link_id)});
            else (void)jobs::start_job({.kind = records::JobKind::context_sync_all});
        });
    sync_parts.recover_interrupted_work = recover_once;
    auto schedule_services = scheduled_sync::default_scheduled_sync_services();
    schedule_services.list_all_context_links = [] { return store::list_all_context_links(*st); };
    schedule_services.sync_link = sync_on_store;
    auto schedule = std::make_shared<scheduled_sync::ScheduledSync>(std::move(schedule_services));
    sync_parts.scheduled_sync_loop = [schedule](std::stop_token stop) { schedule->run_loop(std::move(stop)); };
    watcher::WatcherServices watch;
    watch.list_all_context_links = [] { return store::list_all_context_links(*st); };
    watch.queue_link_sync = [](const std::string& link_id) {
        (void)jobs::start_job({.kind = records::JobKind::context_sync, .link_id = link_id});
    };
    watch.debounce_ms = [] { return std::uint64_t{500}; };
    watch.emit_host_status = [] { lib::emit_host_status(); };
    watch.warn = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    auto folder_watcher = std::make_shared<watcher::FolderWatcher>(std::move(watch));
    watcher::set_reported_watcher(folder_watcher.get());
    sync_parts.watch_linked_folders = [folder_watcher](std::stop_token stop) { folder_watcher->run(std::move(stop)); };
    ASSERT_TRUE(watcher::install_sync_service_parts(std::move(sync_parts)));

    // The relay's start as the program wires it, its heartbeat on this test's store.
    relay::RelayStartServices start;
    start.ensure_context_db = [] { return st->ensure_context_db(); };
    start.ensure_history_db = [] { return history::ensure_history_db(lib::resolve_data_dir()); };
    start.start_sync_services = [] { watcher::start_sync_services(); };
    start.spawn_autostart_ollama = [] {
        runtime::host_runtime().spawn_blocking([](std::stop_token) {
            if (auto started = ollama::start_unattended(ollama::runtime()); !started)
                fmt::print(stderr, "Ollama auto-start au lancement : {}\n", started.error());
            lib::emit_host_status();
        });
    };
    start.load_credentials = load_credentials;
    auto deps = relay_handlers::host_relay_service_deps();
    deps->load_credentials = load_credentials;
    deps->heartbeat.context_summary = [] { return store::summarize_bases_for_heartbeat(*st); };
    relay_handlers::set_host_relay_start_services(std::move(start), std::move(deps));
    // The relay's "model.pull": the product's pull on the model runtime above.
    relay_handlers::ToolHandlerServices tools;
    tools.data_dir = [] { return lib::resolve_data_dir(); };
    tools.store = st;
    tools.model_pull = relay_handlers::ToolHandlerServices::for_host().model_pull;
    relay_handlers::install_tool_relay_handlers(relay::host_relay_dispatcher(), std::move(tools));

    commands::CommandServices services = commands::CommandServices::for_host();
    services.store = []() -> store::ContextStore& { return *st; };
    services.secrets = []() -> const lib::SecretStorage& { return *secrets; };
    services.ollama = []() -> ollama::OllamaRuntime& { return ollama::runtime(); };
    services.sync = []() -> const sync::SyncServices& { return *sync_services; };
    services.updates = testing::closed_port_updates;
    static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));

    testing::WindowRun run;
    run.tasks.recover_interrupted_work = recover_once;
    run.tasks.autostart_relay = [] {
        lib::autostart_relay({.load_credentials = load_credentials, .start_relay = [] { return relay::start_relay(); }});
    };
    run.tasks.init_tray_status = [&c, folder](platform::AppHandle app) {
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
        // The paired start's session is open before the work begins.
        check(wait_until([] { return relay::state().relay_connected.load(); }, 60s), "le relais n'est pas connecté");
        const fs::path control = std::getenv("TLX_FAKE_OLLAMA_DIR");
        bool under_way = false;
        // The fake creates the file before it writes the pid: wait for the whole line.
        const auto child_recorded = [&] {
            std::error_code ec;
            return fs::exists(control / "pull_children", ec) &&
                   testing::read_text(control / "pull_children").find('\n') != std::string::npos;
        };
        if (c.work == QuitWork::held_pull) {
            invoke("pull_model", {{"model", kPulledModel}});
            under_way = wait_until(child_recorded, 60s);
        } else if (c.work == QuitWork::relay_pull) {
            // Asked by the parent's backend once the session is open.
            under_way = wait_until(
                [&] { return child_recorded() && fs::exists(control / kRelayProgressSeen); }, 60s);
        } else {
            if (c.work == QuitWork::link_sync)
                invoke("link_context_folder", {{"kbId", kb}, {"path", folder}, {"recursive", true}});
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
    parts.stop_work = [] {
        commands::begin_host_quit();
        watcher::stop_sync_services();
    };
    parts.before_exit = [](std::chrono::milliseconds left) {
        const auto deadline = std::chrono::steady_clock::now() + left;
        commands::end_host_work(*dispatcher, *st, left);
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!relay::wait_relay_loops_ended(std::max(rest, 0ms)))
            fmt::print(stderr, "Arrêt : la session du relais n'a pas fini de se fermer\n");
    };
    lib::run(std::move(parts));
}

// Signals sent to a process that quits as the program does: the first one
// asks the quit from the event loop, and the quit then runs for a while.
struct SignalCase {
    const char* name;
    // Each signal and when it is sent, after the first.
    std::vector<std::pair<int, std::chrono::milliseconds>> sent;
    std::chrono::milliseconds quit_length;
    // 0: the quit ran to its end, the process exited with 0.
    int ended_by;
};

const SignalCase kSignalCases[] = {
    {"SIGTERM puis SIGHUP 50 ms après", {{SIGTERM, 0ms}, {SIGHUP, 50ms}}, 600ms, 0},
    {"SIGTERM, SIGINT puis SIGHUP", {{SIGTERM, 0ms}, {SIGINT, 50ms}, {SIGHUP, 100ms}}, 600ms, 0},
    {"cinq SIGTERM à 20 ms d'intervalle",
     {{SIGTERM, 0ms}, {SIGTERM, 20ms}, {SIGTERM, 40ms}, {SIGTERM, 60ms}, {SIGTERM, 80ms}},
     600ms,
     0},
    // A desktop that sends its signal again a moment later (a fifth of a
    // second) still lets the quit finish.
    {"SIGTERM répété 200 ms après", {{SIGTERM, 0ms}, {SIGTERM, 200ms}}, 600ms, 0},
    {"SIGINT répété 120 puis 200 ms après", {{SIGINT, 0ms}, {SIGINT, 120ms}, {SIGINT, 200ms}}, 600ms, 0},
    // Past the repeats' window and before the quit's deadline.
    {"SIGTERM répété 450 ms après", {{SIGTERM, 0ms}, {SIGTERM, 450ms}}, 5s, SIGTERM},
    {"SIGINT répété 450 ms après", {{SIGINT, 0ms}, {SIGINT, 450ms}}, 5s, SIGINT},
    {"SIGHUP une fois l'échéance de l'arrêt passée", {{SIGTERM, 0ms}, {SIGHUP, 1500ms}}, 5s, SIGHUP},
};

// A repeat of the first signal sent so late that it is no longer what its
// case is about (every repeat of a quit that must finish is meant within a
// quarter of a second): on a loaded machine the sender's sleep can overrun.
constexpr auto kLateRepeat = 260ms;

bool repeat_sent_late(const SignalCase& c, const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int signal_number = 0;
        long long after_ms = 0;
        if (std::sscanf(line.c_str(), "ENVOYÉ %d %lld", &signal_number, &after_ms) != 2) continue;
        if (signal_number == c.sent.front().first &&
            std::chrono::milliseconds(after_ms) > kLateRepeat)
            return true;
    }
    return false;
}

TEST(QuitSignals, ALaterSignalEndsAtOnceOnlyAsARepeatOrPastTheDeadline) {
    if (!testing::in_child()) {
        for (const SignalCase& c : kSignalCases) {
            SCOPED_TRACE(c.name);
            const auto one_run = [&c] {
                return testing::rerun_in_child({{"TLX_SIGNAL_CASE", std::to_string(&c - kSignalCases)}});
            };
            auto run = one_run();
            // A quit that should finish is tried again when a repeat left
            // too late: what it shows then is not the case's.
            for (int again = 0; c.ended_by == 0 && again < 3 && repeat_sent_late(c, run.output); ++again) run = one_run();
            if (c.ended_by == 0) {
                ASSERT_FALSE(repeat_sent_late(c, run.output)) << "répétition envoyée trop tard à chaque essai\n" << run.output;
            }
            EXPECT_THAT(run.output, HasSubstr("ARRÊT COMMENCÉ"));
            if (c.ended_by == 0) {
                EXPECT_EQ(run.exit_code, 0) << run.output;
                EXPECT_EQ(run.signal, 0) << run.output;
                EXPECT_THAT(run.output, HasSubstr("ARRÊT FINI"));
            } else {
                EXPECT_EQ(run.signal, c.ended_by) << run.output;
                EXPECT_THAT(run.output, Not(HasSubstr("ARRÊT FINI")));
            }
        }
        return;
    }
    const SignalCase& c = kSignalCases[std::atoi(std::getenv("TLX_SIGNAL_CASE"))];
    ASSERT_TRUE(commands::install_quit_signals());
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    commands::watch_quit_signals([loop] {
        g_main_loop_quit(loop);
        return true;
    });
    std::thread([&c] {
        const auto first = std::chrono::steady_clock::now();
        for (const auto& [signal_number, after] : c.sent) {
            std::this_thread::sleep_until(first + after);
            ::kill(::getpid(), signal_number);
            // When it went, for the parent's check of a late repeat.
            const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
            fmt::print(stderr, "ENVOYÉ {} {}\n", signal_number, sent.count());
        }
    }).detach();
    g_main_loop_run(loop);
    // The quit's first step, as the program's.
    commands::end_at_once_after(std::chrono::steady_clock::now() + lib::kShutdownDeadline);
    fmt::print("ARRÊT COMMENCÉ\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(c.quit_length);
    fmt::print("ARRÊT FINI\n");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace
}  // namespace tolvaranix
