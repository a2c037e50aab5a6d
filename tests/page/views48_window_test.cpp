// The dashboard's "Modèles" and "Contexte" tabs in the real window, light and
// under a dark desktop theme: each is drawn, finds its heading and fits the
// 520 px window without sideways scrolling, long names and paths included.
// The host's answers are canned; each window case runs in a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix::views_window {
namespace {

using testing::driven;
using testing::Driver;
using testing::expect_driver_ok;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper
// function it would leave the helper and the test body would carry on.
#define VIEWS_SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

// Creating the folder on each call does no harm, as create_directories accepts one that already
// exists.
std::filesystem::path shot(const std::string& name) {
    auto dir = std::filesystem::path(TLX_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// fallbackModel is tied to check_views, which waits until the field of the first label.field-label
// holds "mistral:7b"; change one and the other must follow. The two-string list stays a JSON
// array, because nlohmann builds an object only when each element is itself a pair starting with a
// string.
const nlohmann::json kSettings = {{"dataDir", "/home/alice/.local/share/Tolvaranix"},
                                  {"selectedModels", {"llama3.2:3b", "mistral:7b"}},
                                  {"defaultModel", "llama3.2:3b"},
                                  {"fallbackModel", "mistral:7b"},
                                  {"airGapped", false}};

const nlohmann::json kStatus = {
    {"hostId", "host-fenetre-0001"}, {"ollamaInstalled", true}, {"ollamaRunning", true},
    {"models", {"llama3.2:3b", "mistral:7b", "nomic-embed-text:latest", "un-modele-au-nom-vraiment-tres-long:latest"}},
    {"defaultModel", "llama3.2:3b"}, {"relayConnected", true}, {"cloudSynced", true},
    {"lastHeartbeatAt", nullptr}, {"lastHeartbeatError", nullptr}, {"lastRelayError", nullptr},
    {"activeSessions", 0}, {"webViewers", 0}, {"diskFreeGb", 120.5}, {"lastRequestMetrics", nullptr},
    {"airGapped", false}};

// The expected hardware line in check_views is spelled out from these values: 15.9 gives "RAM :
// 15.9 Go", cpuCores 8 gives "8 cœurs", and vramGb 8 gives "(8 Go)". The second card's null vramGb
// leaves its name without a size.
const nlohmann::json kHardware = {
    {"totalRamGb", 15.9},
    {"availableRamGb", 9.2},
    {"cpuCores", 8},
    {"gpus", {{{"name", "NVIDIA GeForce RTX 4060 Laptop GPU"}, {"vramGb", 8}, {"kind", "discrete"}},
              {{"name", "Intel Iris Xe Graphics"}, {"vramGb", nullptr}, {"kind", "integrated"}}}},
    {"hasDiscreteGpu", true}};

// The second base has no systemInstruction key at all, so the page also meets a base where the
// field is absent.
const nlohmann::json kBases = {{{"id", "kb-1"},
                                {"name", "Documentation interne du projet Tolvaranix et notes de réunion"},
                                {"docCount", 12},
                                {"status", "ready"},
                                {"systemInstruction", "Réponds en français."}},
                               {{"id", "kb-2"}, {"name", "Brouillons"}, {"docCount", 0}, {"status", "ready"}}};

// One enabled folder that synced and one disabled repo in error, with a null lastSyncAt and a long
// path inside its error text.
const nlohmann::json kLinks = {
    {{"id", "l-1"}, {"linkType", "folder"},
     {"path", "/home/alice/Documents/projets/tolvaranix/documentation/réunions/2026"}, {"enabled", true},
     {"lastSyncStatus", "ready"}, {"lastSyncAt", "2026-12-16T01:00:00+00:00"}, {"lastSyncError", nullptr},
     {"docCount", 10}, {"symbolCount", 0}, {"allowedExtensions", {"txt", "md", "pdf", "docx", "png", "jpg", "jpeg"}}},
    {{"id", "l-2"}, {"linkType", "repo"}, {"path", "/srv/depots/tolvaranix-host"}, {"enabled", false},
     {"lastSyncStatus", "error"}, {"lastSyncAt", nullptr},
     {"lastSyncError", "Fichier illisible : /srv/depots/tolvaranix-host/un/chemin/particulierement/long/vers/un/fichier.rs"},
     {"docCount", 2}, {"symbolCount", 340}, {"allowedExtensions", {"*"}}}};

// The two documents mirror each other: the linked one has a path and a null error, the uploaded
// one a null path and an error message.
const nlohmann::json kDocuments = {
    {{"id", "d-1"}, {"filename", "compte-rendu-de-la-reunion-de-lancement-du-projet.md"}, {"status", "ready"},
     {"chunkCount", 14}, {"sourceType", "linked"},
     {"externalPath", "/home/alice/Documents/projets/tolvaranix/documentation/réunions/2026/compte-rendu.md"},
     {"errorMessage", nullptr}},
    {{"id", "d-2"}, {"filename", "scan.pdf"}, {"status", "error"}, {"chunkCount", 0}, {"sourceType", "upload"},
     {"externalPath", nullptr}, {"errorMessage", "PDF trop complexe : la page 3 dépasse la limite"}}};

// The host's side for the two tabs: a paired PC, its status, settings,
// hardware and one knowledge base with links and documents.
void answer(platform::Invocation call, platform::Responder r) {
    // Each branch returns as it resolves, so the responder is used once per call. Call arguments
    // are not looked at: the links and documents are the same whichever base is asked for.
    const std::string& c = call.command;
    // host_id repeats the hostId of kStatus, so that credentials and status describe the same PC.
    if (c == "get_credentials")
        return r.resolve(nlohmann::json{{"host_id", "host-fenetre-0001"}, {"device_secret", "********"}, {"supabase_url", nullptr}});
    if (c == "start_background_services") return r.resolve(nullptr);
    if (c == "check_for_updates")
        return r.resolve(nlohmann::json{{"currentVersion", "0.2.6"}, {"remoteVersion", nullptr}, {"updateAvailable", false},
                                        {"autoUpdateReady", false}, {"message", "Vous avez la dernière version publiée."}});
    if (c == "get_host_settings") return r.resolve(kSettings);
    if (c == "get_host_status") return r.resolve(kStatus);
    if (c == "get_hardware_info") return r.resolve(kHardware);
    if (c == "list_knowledge_bases") return r.resolve(kBases);
    if (c == "list_context_links") return r.resolve(kLinks);
    if (c == "list_context_documents") return r.resolve(kDocuments);
    // A command without a canned answer is rejected by name instead of being left pending.
    r.reject(platform::command_not_found(c));
}

// Chooses the tab `label` and waits until `ready` (a page expression) holds.
std::string open_tab(Driver& d, const std::string& label, const std::string& ready) {
    // The label goes in as a JSON dump, which is also a valid, quoted JavaScript string, while
    // `ready` is pasted in raw and must be an expression. Doubled braces are fmt's escape for
    // literal ones. Each loop makes up to 400 turns of 50 ms, so about 20 s for the button and 20
    // s more for the content.
    return d.page(fmt::format(R"JS(
        const find = () => [...document.querySelectorAll('.dashboard-tab')].find((b) => b.textContent === {});
        for (let i = 0; i < 400 && !find(); i += 1) await new Promise((r) => setTimeout(r, 50));
        if (!find()) return 'pas d\'onglet';
        find().click();
        for (let i = 0; i < 400; i += 1) {{
          if ({}) return 'prêt';
          await new Promise((r) => setTimeout(r, 50));
        }}
        return 'pas prêt';)JS",
                              nlohmann::json(label).dump(), ready));
}

void check_views(Driver& d, const std::string& suffix) {
    // Both halves are needed: the badge shows that the hardware has been drawn, the field value
    // that the settings have arrived. The optional chaining makes the expression false, not an
    // exception, while the label or its field is missing.
    const std::string ready = open_tab(d, "Modèles",
                                       "document.querySelector('.gpu-badge') && document.getElementById("
                                       "document.querySelector('label.field-label')?.htmlFor ?? '')?.value === 'mistral:7b'");
    // page() hands back the script's value as JSON text, so a returned string is compared with its
    // quotes on.
    d.check(ready == "\"prêt\"", "onglet Modèles : " + ready);
    // textContent joins neighbouring elements with nothing between them, hence "(8 Go)Intel" in
    // the expected text. The script in the message runs even when the check passes, since
    // arguments are evaluated before the call.
    d.check(d.page("return document.querySelector('[role=tabpanel] .muted.panel__meta').textContent;") ==
                R"("RAM : 15.9 Go · 8 cœurs · NVIDIA GeForce RTX 4060 Laptop GPU (8 Go)Intel Iris Xe Graphics GPU dédié")",
            "ligne matériel : " + d.page("return document.querySelector('[role=tabpanel] .muted.panel__meta').textContent;"));
    auto screen = testing::check_screen(d.app(), "[role=tabpanel] .panel__head h2", "Gérer les modèles",
                                        shot("views48-models" + suffix + ".png"));
    d.check(screen.ok(), "écran Modèles : " + screen.detail);

    // The wait wants exactly two items, so adding or removing a canned entry behind this list
    // makes it run out with "pas prêt".
    const std::string context = open_tab(d, "Contexte", "document.querySelectorAll('.context-sources__item').length === 2");
    d.check(context == "\"prêt\"", "onglet Contexte : " + context);
    // The advanced part is opened before the screen check, so the picture and the width check
    // cover it too. This script does not go through fmt, so its braces are single; its wait is 200
    // turns of 50 ms, about 10 s.
    const std::string advanced = d.page(R"JS(
        [...document.querySelectorAll('button')].find((b) => b.textContent === 'Options avancées').click();
        for (let i = 0; i < 200; i += 1) {
          if (document.querySelectorAll('.context-advanced li').length === 2) return 'ouvert';
          await new Promise((r) => setTimeout(r, 50));
        }
        return 'fermé';)JS");
    d.check(advanced == "\"ouvert\"", "options avancées : " + advanced);
    screen = testing::check_screen(d.app(), "[role=tabpanel] .panel__head h2", "Base de données IA",
                                   shot("views48-context" + suffix + ".png"));
    d.check(screen.ok(), "écran Contexte : " + screen.detail);
    // The source picker's cards sit two by two inside the panel.
    const std::string cards = d.page(R"JS(
        const panel = document.querySelector('[role=tabpanel] .panel').getBoundingClientRect();
        return [...document.querySelectorAll('.source-card, .context-sources__item, .context-advanced li')]
          .every((e) => { const r = e.getBoundingClientRect(); return r.left >= panel.left && r.right <= panel.right + 0.5; });)JS");
    // `every` is true for an empty list, so this relies on the earlier waits having seen the
    // items. The right edge has half a pixel of slack for rounding: with a panel ending at 500, an
    // item ending at 500.4 passes and one at 500.6 fails.
    d.check(cards == "true", "éléments hors du panneau");
}

void run_views(const std::string& suffix) {
    // The suffix is captured by value, so the stored callback does not depend on the caller's
    // string.
    testing::WindowRun run = driven([suffix](Driver& d) { check_views(d, suffix); });
    // The dispatcher must be set before the next line moves `run` away.
    run.dispatch = answer;
    lib::run(testing::window_parts(std::move(run)));
}

TEST(ViewsWindow, ModelsAndKnowledgeTabsFitTheWindow) {
    VIEWS_SKIP_WITHOUT_DISPLAY();
    // The parent stops here after judging the child's result; the child runs this same test and
    // goes on to open the window.
    if (!testing::in_child())
        return expect_driver_ok(testing::rerun_in_child({{"TOLVARANIX_MODEL_REGISTRY_URL", "http://127.0.0.1:9"}}));
    run_views("");
}

TEST(ViewsWindow, ModelsAndKnowledgeTabsUnderADarkTheme) {
    VIEWS_SKIP_WITHOUT_DISPLAY();
    // The theme is passed through the child's environment because GTK reads GTK_THEME when it
    // starts up.
    if (!testing::in_child())
        return expect_driver_ok(testing::rerun_in_child(
            {{"TOLVARANIX_MODEL_REGISTRY_URL", "http://127.0.0.1:9"}, {"GTK_THEME", "Adwaita:dark"}}));
    run_views("-dark");
}

}  // namespace
}  // namespace tolvaranix::views_window
