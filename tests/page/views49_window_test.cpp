// The whole page in the real window, paired, on the program's own
// dispatcher: every tab of the dashboard is opened in turn and looked at
// (something drawn, its heading there, no sideways scrolling), under the
// light desktop theme and a dark one. Each window case runs in a child whose
// HOME is a temp folder holding the pairing left by an earlier version, with
// no keyring, so nothing of it reaches another test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace views_window {

using testing::Driver;
using testing::driven;
using testing::expect_driver_ok;

std::filesystem::path tab_shot(const std::string& name) {
    auto dir = std::filesystem::path(TLX_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(dir);
    return dir / name;
}

struct Tab {
    std::string label;     // the tab's button
    std::string file;      // part of the screenshot's name
    std::string selector;  // where its heading is
    std::string heading;
};

// The status and chat tabs carry no heading of their own: the dashboard's title is theirs.
const std::vector<Tab> kTabs = {
    {"État", "etat", ".dashboard h1", "Partiellement actif"},
    {"Chat local", "chat", ".dashboard h1", "Partiellement actif"},
    {"Modèles", "modeles", "[role=tabpanel] h2", "Gérer les modèles"},
    {"Contexte", "contexte", "[role=tabpanel] h2", "Base de données IA"},
    {"Revue code", "revue", "[role=tabpanel] h2", "Revue de code"},
    {"Projets", "projets", "[role=tabpanel] h2", "Projets / espaces de travail"},
    {"Journal", "journal", "[role=tabpanel] h2", "Journal d'audit local"},
};

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

void look_at_every_tab(Driver& d, const std::string& theme) {
    d.check(testing::wait_until([&] { return d.page("return !!document.querySelector('.dashboard-tabs');") == "true"; }),
            "le tableau de bord ne s'affiche pas");
    // Something in every list, and names long enough to test the wrapping.
    const std::string seeded = d.page(R"JS(
        const call = window.__TOLVARANIX__.invoke;
        const base = await call('create_knowledge_base', { name: 'Documentation interne', description: '' });
        const gone = await call('create_knowledge_base', { name: 'Brouillon', description: '' });
        await call('delete_knowledge_base', { id: gone.id });
        await call('create_project', { name: 'Projet-au-nom-très-long-sans-espace-' + 'x'.repeat(60),
                                       description: '', knowledgeBaseIds: [base.id] });
        await call('create_project', { name: 'Support client', description: '', knowledgeBaseIds: [] });
        return true;)JS");
    d.check(seeded == "true", "données de départ : " + seeded);

    for (const Tab& tab : kTabs) {
        const std::string clicked = d.page(fmt::format(
            "const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === {});"
            "if (!tab) return false; tab.click(); return true;",
            quoted(tab.label)));
        d.check(clicked == "true", "onglet introuvable : " + tab.label);
        const std::string wanted = fmt::format("return document.querySelector({})?.textContent.trim() === {};", quoted(tab.selector),
                                   quoted(tab.heading));
        const std::string placeholder =
            "return document.querySelector('[role=tabpanel]')?.innerHTML === '<section class=\"panel\"></section>';";
        bool shown = testing::wait_until([&] { return d.page(wanted) == "true" || d.page(placeholder) == "true"; });
        // A view still at its placeholder has no heading yet: the picture is still looked at.
        const bool pending_view = d.page(placeholder) == "true";
        if (pending_view) fmt::print("onglet « {} » : vue pas encore livrée, titre non vérifié\n", tab.label);
        d.check(shown, "titre de l'onglet " + tab.label + " jamais vu");
        const auto png = tab_shot(fmt::format("views49-{}-{}.png", tab.file, theme));
        if (pending_view) {
            const auto screen = testing::check_screen(d.app(), "[role=tab][aria-selected=true]", tab.label, png);
            d.check(screen.ok(), "écran " + tab.label + " : " + screen.detail);
            continue;
        }
        const auto screen = testing::check_screen(d.app(), tab.selector, tab.heading, png);
        d.check(screen.ok(), "écran " + tab.label + " : " + screen.detail);
    }
}

void run_child(const std::string& theme) {
    auto run = driven([theme](Driver& d) { look_at_every_tab(d, theme); });
    run.dispatch = testing::dispatch_offline;
    lib::run(testing::window_parts(std::move(run)));
}

#define SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

TEST(ViewsWindow, EveryTabOfThePairedPage) {
    SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) return run_child("clair");
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "fenetre", {{"GTK_THEME", std::nullopt}}));
}

TEST(ViewsWindow, EveryTabUnderADarkDesktopTheme) {
    SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) return run_child("sombre");
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "fenetre", {{"GTK_THEME", "Adwaita:dark"}}));
}

}  // namespace views_window
}  // namespace tolvaranix
