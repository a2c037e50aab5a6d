// The first link of a folder in the real window, on the program's own
// dispatcher and a model server whose embeddings are slowed: the link's row in
// the "Contexte" tab shows "Indexation : n / 200" with n growing while the
// linking command runs, as a job's sync shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "host_window/link_count_watch.hpp"
#include "ollama/runtime.hpp"
#include "support/fake_model_server.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace first_link_window {

using namespace std::chrono_literals;
using testing::Driver;

constexpr int kFiles = 200;

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

void watch_the_first_link(Driver& d, const std::filesystem::path& folder) {
    testing::wait_for_dashboard(d);
    const std::string base = d.page(R"JS(
        const kb = await window.__TOLVARANIX__.invoke('create_knowledge_base', { name: 'Archives', description: '' });
        return kb.id;)JS");
    d.check(base.size() > 2, "base : " + base);
    testing::click_context_tab(d);
    d.check(testing::wait_until([&] {
                return d.page("return document.querySelector('[role=tabpanel]')?.innerText.includes('Archives') ?? false;") ==
                       "true";
            }),
            "la base n'apparaît pas dans l'onglet");

    // The link starts from the page, as the folder button does once a folder is chosen.
    const std::string started = d.page(fmt::format(R"JS(
        window.__linked = window.__TOLVARANIX__.invoke('ensure_embedding_model', {{}})
            .then(() => window.__TOLVARANIX__.invoke('link_context_folder', {{ kbId: {}, path: {}, recursive: true }}))
            .then(() => 'ok', (e) => 'erreur : ' + String(e));
        window.__linked.then((r) => {{ window.__linkedAnswer = r; }});
        return true;)JS",
                                                   base, quoted(folder.string())));
    d.check(started == "true", "lien non lancé : " + started);

    // What the tab shows, read until the command answers.
    testing::LinkCounts counts(kFiles);
    std::string answer = "null";
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string shown = d.page("return document.querySelector('[role=tabpanel]')?.innerText ?? '';");
        counts.read(shown);
        answer = d.page("return window.__linkedAnswer ?? null;");
        if (answer != "null") break;
        std::this_thread::sleep_for(50ms);
    }
    d.check(answer == quoted("ok"), "réponse du lien : " + answer);
    // All shown before the answer.
    counts.check_growing(d);
}

TEST(FirstLinkWindow, TheFirstLinkOfAFolderShowsItsCountGrowingInTheWindow) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        testing::TempDir home;
        // Paired, so the page opens on the dashboard; no keyring is reached.
        testing::expect_driver_ok(testing::rerun_paired(home, "fenetre"));
        return;
    }
    static testing::TempDir files;
    for (int i = 0; i < kFiles; ++i)
        testing::write_text(files / fmt::format("note-{:03}.txt", i), fmt::format("Note numéro {} du dossier.", i));

    // Each embedding takes a while: the sync lasts seconds, reported every quarter second.
    static testing::FakeModelServer server;
    server.set_models({"llama3.2:3b", "nomic-embed-text:latest"});
    server.set_behaviour("/api/embeddings", {.header_delay = 25ms});
    ollama::Environment env = ollama::product_environment();
    env.base_url = server.url();
    ollama::set_runtime_environment(std::move(env));

    auto run = testing::driven([](Driver& d) { watch_the_first_link(d, files.path()); });
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

}  // namespace first_link_window
}  // namespace tolvaranix
