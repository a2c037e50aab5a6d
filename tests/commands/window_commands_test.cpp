// The program's dispatcher behind the real window: the page calls commands
// through the bridge and the access check, and the window keeps running its
// page while a slow synchronous command holds the command thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/window_driver.hpp"
#include "lib/startup.hpp"
#include "support/closed_port_updates.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The program's services, whose hardware read holds its synchronous command
// for 2 s.
commands::CommandServices services_with_a_slow_command() {
    commands::CommandServices services = commands::CommandServices::for_host();
    services.updates = testing::closed_port_updates;
    services.hardware.cpu_cores = [] {
        std::this_thread::sleep_for(2s);
        return std::uint64_t{4};
    };
    return services;
}

// The pilot's verdict: its failures printed, the window's loop ended with it.
void end_pilot(const platform::AppHandle& app, const std::vector<std::string>& failures) {
    for (const auto& f : failures) fmt::print("ÉCHEC: {}\n", f);
    std::fflush(stdout);
    if (!failures.empty()) return app->exit(3);
    fmt::print("PILOTE OK\n");
    std::fflush(stdout);
    app->exit(0);
}

// In the test's own process: runs the test again in a child with a fresh
// data folder and checks its pilot's verdict; false in that child.
bool checked_in_child() {
    if (testing::in_child()) return false;
    testing::TempDir home;
    auto run = testing::rerun_in_child({{"XDG_DATA_HOME", (home.path() / "share").string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("PILOTE OK")) << run.output;
    return true;
}

void drive_commands(const platform::AppHandle& app) {
    std::vector<std::string> failures;
    auto check = [&](bool ok, std::string what) {
        if (!ok) failures.push_back(std::move(what));
    };
    check(testing::wait_for_page(app), "la page ne s'est pas chargée");
    auto invoke = [&](const std::string& key) {
        return testing::page_text(app, "try { return {ok: await window.__TOLVARANIX__.invoke('" + key +
                                           "', {})}; } catch (e) { return {err: String(e)}; }");
    };
    auto root = lib::path_text(lib::app_root_dir());
    check(invoke("get_default_data_dir") == nlohmann::json({{"ok", root}}).dump(), "permise: " + invoke("get_default_data_dir"));
    auto call = [&](const std::string& key, const std::string& args) {
        return testing::page_text(app, "try { return {ok: await window.__TOLVARANIX__.invoke('" + key + "', " + args +
                                           ")}; } catch (e) { return {err: String(e)}; }");
    };
    check(call("list_knowledge_bases", "{}") == R"({"ok":[]})", "bases: " + call("list_knowledge_bases", "{}"));
    check(call("save_cloud_provider_key", "{providerId: 'Clé é', apiKey: 'x'}") == R"({"err":"Fournisseur inconnu : Clé é"})",
          "texte accentué: " + call("save_cloud_provider_key", "{providerId: 'Clé é', apiKey: 'x'}"));
    check(invoke("local_chat") == R"({"err":"Command local_chat not allowed by ACL"})", "refusée: " + invoke("local_chat"));
    // A lone surrogate in an argument: the same answer as from the browser harness.
    check(call("save_cloud_provider_key", "{providerId: '\\ud800', apiKey: 'x'}") == R"({"err":"Réponse du pont invalide"})",
          "surrogat isolé: " + call("save_cloud_provider_key", "{providerId: '\\ud800', apiKey: 'x'}"));
    check(invoke("commande_inconnue") == R"({"err":"Command commande_inconnue not found"})",
          "inconnue: " + invoke("commande_inconnue"));

    // A page timer keeps ticking while the 2 s command runs.
    auto timed = nlohmann::json::parse(testing::page_text(app, R"(
        let ticks = 0;
        const timer = setInterval(() => { ticks += 1; }, 20);
        const start = performance.now();
        const info = await window.__TOLVARANIX__.invoke('get_hardware_info', {});
        const elapsed = performance.now() - start;
        clearInterval(timer);
        return {ticks, elapsed, cores: info.cpuCores ?? info.cpu_cores ?? null};)"),
                                       nullptr, false);
    check(timed.is_object() && timed["elapsed"].get<double>() >= 1900, "durée: " + timed.dump());
    check(timed.is_object() && timed["ticks"].get<int>() >= 20, "la page s'est figée: " + timed.dump());

    end_pilot(app, failures);
}

TEST(WindowCommands, GrantedRefusedUnknownAndASlowCommandThatLeavesThePageRunning) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (checked_in_child()) return;
    commands::CommandServices services = services_with_a_slow_command();
    static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));
    lib::StartupTasks tasks;
    tasks.init_tray_status = [](platform::AppHandle app) { drive_commands(app); };
    testing::WindowRun run{.tasks = std::move(tasks)};
    run.dispatch = [](platform::Invocation call, platform::Responder r) { dispatcher->dispatch(std::move(call), std::move(r)); };
    // One name outside the table is let through, so the dispatcher's own answer shows.
    run.adjust = [](platform::ShellContext& shell) {
        shell.access = [inner = shell.access](std::string_view key, const platform::CallOrigin& origin) {
            if (key == "commande_inconnue") return std::optional<std::string>{};
            return inner(key, origin);
        };
    };
    lib::run(testing::window_parts(std::move(run)));
}

// ---- lanes: a 2 s synchronous command and four held long ones ----

std::atomic<bool> g_hold_store{true};

// The page starts four syncs (held in the store until the driver lets them
// go) and a 2 s synchronous command, then times the two status reads and an
// inline command. Times are the page's own (performance.now()).
void drive_lanes(const platform::AppHandle& app) {
    std::vector<std::string> failures;
    auto check = [&](bool ok, std::string what) {
        if (!ok) failures.push_back(std::move(what));
    };
    check(testing::wait_for_page(app), "la page ne s'est pas chargée");
    const auto script = testing::in_page(app, R"(
        const invoke = window.__TOLVARANIX__.invoke;
        // A call still unanswered after 8 s counts as never answered.
        const timed = (key, args) => {
            const start = performance.now();
            return Promise.race([
                invoke(key, args).then(() => true, () => true),
                new Promise((r) => setTimeout(() => r(false), 8000)),
            ]).then((answered) => ({answered, took: performance.now() - start, end: performance.now()}));
        };
        window.__longs = [1, 2, 3, 4].map((i) => timed('sync_context_link', {linkId: 'lien-' + i}));
        const slow = timed('get_hardware_info', {});
        await new Promise((r) => setTimeout(r, 300));
        const status = await timed('get_host_status', {});
        const ollama = await timed('check_ollama', {});
        const inline = await timed('get_default_data_dir', {});
        return {slow: await slow, status, ollama, inline};)",
                                         60s);
    const auto seen = nlohmann::json::parse(script ? *script : "null", nullptr, false);
    g_hold_store = false;
    check(seen.is_object(), "réponse de la page : " + (script ? *script : script.error()));
    if (seen.is_object()) {
        const auto& slow = seen["slow"];
        for (const char* read : {"status", "ollama"}) {
            const auto& r = seen[read];
            // Answered while the 2 s command still runs: neither behind the
            // long work nor behind the event loop.
            check(r["answered"] == true && r["end"].get<double>() < slow["end"].get<double>(),
                  std::string(read) + " après la commande de 2 s ou sans réponse : " + seen.dump());
        }
        const auto& inl = seen["inline"];
        // In call order on the command thread: right after the 2 s command.
        check(slow["answered"] == true && slow["took"].get<double>() >= 1900, "commande de 2 s : " + seen.dump());
        check(inl["answered"] == true && inl["end"].get<double>() >= slow["end"].get<double>() &&
                  inl["end"].get<double>() - slow["end"].get<double>() < 5000,
              "commande en ligne : " + seen.dump());
    }
    const auto longs = testing::page_text(app, "return (await Promise.all(window.__longs)).every((l) => l.answered);");
    check(longs == "true", "les travaux longs relâchés n'ont pas répondu : " + longs);

    end_pilot(app, failures);
}

TEST(WindowCommands, StatusReadsAnswerWhileASlowCommandAndFourLongOnesRun) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (checked_in_child()) return;
    commands::CommandServices services = services_with_a_slow_command();
    services.store = [store = services.store]() -> store::ContextStore& {
        while (g_hold_store) std::this_thread::sleep_for(5ms);
        return store();
    };
    static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));
    lib::StartupTasks tasks;
    tasks.init_tray_status = [](platform::AppHandle app) { drive_lanes(app); };
    testing::WindowRun run{.tasks = std::move(tasks)};
    run.dispatch = [](platform::Invocation call, platform::Responder r) { dispatcher->dispatch(std::move(call), std::move(r)); };
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace
}  // namespace tolvaranix
