// A scheduled sync in the real window: the sync services as the program
// installs them (the schedule's loop of commands::host_sync_parts, which the
// program's start-up wiring calls), a
// schedule due the minute the test sets it, and a linked folder whose
// embeddings are slowed.
// While the schedule's run syncs the link, its row in the "Contexte" tab shows
// "Indexation : n / 200" with n growing, as a job's sync shows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "host_window/link_count_watch.hpp"
#include "commands/window_host.hpp"
#include "context/store/host_store.hpp"
#include "context/store/knowledge_bases.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "context/watcher/sync_services.hpp"
#include "lib/host_status.hpp"
#include "lib/settings_store.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "sync_schedule/cron.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace scheduled_sync_window {

using namespace std::chrono_literals;
using testing::Driver;

constexpr int kFiles = 200;

// Whether the link's sync has ended: its first sync leaves "pending" behind.
bool link_synced() {
    auto links = store::list_all_context_links(store::host_context_store());
    if (!links || links->empty()) return false;
    const std::string& status = links->front().last_sync_status;
    return status == "ready" || status == "error";
}

void watch_the_scheduled_sync(Driver& d) {
    testing::wait_for_dashboard(d);
    testing::click_context_tab(d);
    d.check(testing::wait_until([&] {
                return d.page("return document.querySelectorAll('.context-sources__item').length;") == "1";
            }),
            "le lien n'apparaît pas dans l'onglet");

    // A schedule due this minute, taken well before its end, so that the
    // loop's first cycle runs it.
    while (sync_schedule::to_local(std::chrono::system_clock::now()).second > 45) std::this_thread::sleep_for(200ms);
    const auto now = sync_schedule::to_local(std::chrono::system_clock::now());
    auto settings = lib::load_host_settings();
    d.check(settings.has_value(), "réglages illisibles");
    if (!settings) return;
    settings->scheduled_sync = {.enabled = true, .cron = fmt::format("{} {} * * *", now.minute, now.hour)};
    const Status stored = lib::store_host_settings(*settings);
    d.check(stored.has_value(), "réglages non enregistrés");

    // The schedule's loop as the program runs it.
    auto parts = commands::host_sync_parts(sync::SyncServices::for_host(), [](std::optional<std::string>) {});
    std::jthread schedule([loop = parts.scheduled_sync_loop](std::stop_token stop) { loop(std::move(stop)); });

    // What the link's row shows, read until the schedule's sync has returned.
    testing::LinkCounts counts(kFiles);
    const auto until = std::chrono::steady_clock::now() + 180s;
    bool synced = false;
    while (!(synced = link_synced()) && std::chrono::steady_clock::now() < until) {
        const std::string shown = d.page(
            "return document.querySelector('.context-sources__item .context-sources__progress')?.textContent ?? '';");
        const auto text = nlohmann::json::parse(shown, nullptr, false);
        if (text.is_string()) counts.read(text.get<std::string>());
        std::this_thread::sleep_for(50ms);
    }
    d.check(synced, "la synchronisation planifiée n'a pas fini");
    // All shown while it ran.
    counts.check_growing(d);
}

TEST(ScheduledSyncWindow, AScheduledSyncShowsItsCountGrowingUnderItsLink) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        // Paired, so the page opens on the dashboard; no keyring is reached.
        testing::expect_driver_ok(testing::rerun_paired(home, "planifiee"));
        return;
    }
    static testing::TempDir files;
    for (int i = 0; i < kFiles; ++i)
        testing::write_text(files / fmt::format("note-{:03}.txt", i), fmt::format("Note planifiée numéro {}.", i));

    // The folder linked before the start, not yet synced.
    store::ContextStore& st = store::host_context_store();
    auto kb = store::insert_knowledge_base(st, "Archives", "", lib::ContextLimitsSettings{});
    ASSERT_TRUE(kb) << kb.error().text();
    auto link = store::insert_context_link(st, kb->id, "folder", files.path().string(), true, std::nullopt);
    ASSERT_TRUE(link) << link.error().text();

    // Each embedding takes a while: the sync lasts seconds, reported every quarter second.
    static testing::FakeModelServer server;
    server.set_models({"llama3.2:3b", "nomic-embed-text:latest"});
    server.set_behaviour("/api/embeddings", {.header_delay = 50ms});
    ollama::Environment env = ollama::product_environment();
    env.base_url = server.url();
    ollama::set_runtime_environment(std::move(env));

    auto run = testing::driven(watch_the_scheduled_sync);
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace scheduled_sync_window
}  // namespace tolvaranix
