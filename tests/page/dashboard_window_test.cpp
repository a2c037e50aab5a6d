// The dashboard in the real window: stored credentials open it, the seven
// tabs fit the 520 px window whole, the page is drawn the same under a dark
// desktop theme, and a real click on "Copier" leaves the host identifier on
// the desktop's clipboard. The host's answers come from a small dispatcher
// of the test. Each window case runs in a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix {
namespace {
namespace dashboard_window {

using namespace std::chrono_literals;
using testing::driven;
using testing::Driver;
using testing::expect_driver_ok;

// Used for the host's answers, the text awaited on the page and the clipboard check, so that these
// cannot drift apart.
constexpr const char* kHostId = "4f1c2a9e-8d3b-4c57-9a61-2b7e5d0c1f38";

// Creates the folder on demand; one that already exists is no error, so the window tests can run
// in any order.
std::filesystem::path shot_path(const std::string& name) {
    auto dir = std::filesystem::path(TLX_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A healthy host, with its error fields null. Two plain strings in braces become a JSON array, as
// for models, but an empty list needs array() spelled out, since empty braces do not make one.
nlohmann::json host_status() {
    return {{"hostId", kHostId},
            {"ollamaInstalled", true},
            {"ollamaRunning", true},
            {"models", {"llama3.2:3b", "nomic-embed-text:latest"}},
            {"defaultModel", "llama3.2:3b"},
            {"relayConnected", true},
            {"cloudSynced", true},
            {"lastHeartbeatAt", nullptr},
            {"lastHeartbeatError", nullptr},
            {"lastRelayError", nullptr},
            {"activeSessions", 1},
            {"webViewers", 2},
            {"servicesRunning", true},
            {"diskFreeGb", 120.4},
            {"lastRequestMetrics",
             {{"model", "llama3.2:3b"},
              {"tokensPerSecond", 41.5},
              {"latencyMs", 850},
              {"ramUsedGb", 3.2},
              {"completionTokens", 128},
              {"completedAt", nullptr}}},
            {"cloudProviders", nlohmann::json::array()},
            {"backgroundJobs", 0},
            {"airGapped", false},
            {"watcherNote", nullptr}};
}

// A paired host whose services all run, with no update published.
testing::WindowRun paired_run(std::function<void(Driver&)> body) {
    auto run = driven(std::move(body));
    // Answers are chosen by command name alone, and each branch returns, so a call is settled
    // once.
    run.dispatch = [](platform::Invocation call, platform::Responder r) {
        const std::string& c = call.command;
        if (c == "get_credentials")
            return r.resolve(nlohmann::json{{"host_id", kHostId}, {"device_secret", "********"}, {"supabase_url", nullptr}});
        if (c == "start_background_services") return r.resolve(nullptr);
        if (c == "get_host_status") return r.resolve(host_status());
        if (c == "get_host_settings") return r.resolve(nlohmann::json{{"airGapped", false}});
        if (c == "check_for_updates")
            return r.resolve(nlohmann::json{{"currentVersion", "0.2.6"},
                                            {"remoteVersion", "0.2.6"},
                                            {"updateAvailable", false},
                                            {"autoUpdateReady", false},
                                            {"message", "Vous avez la dernière version publiée."}});
        // A command outside this list is rejected instead of being left open, so the page does not
        // wait for an answer that never comes.
        r.reject(platform::command_not_found(c));
    };
    return run;
}

// page() returns the script's result as JSON text, so the identifier is dumped to gain the same
// quotes. Until the element exists the script gives null, which does not match, and the wait goes
// on.
bool dashboard_ready(Driver& d) {
    return testing::wait_until([&] { return d.page("return document.querySelector('.host-id')?.textContent ?? null;") ==
                                            nlohmann::json(kHostId).dump(); });
}

// Every tab whole inside its row and the window: [label, whole] pairs. The
// engine places boxes in 1/64 px steps: half a pixel is no cut.
constexpr const char* kTabsWhole = R"JS(
    const row = document.querySelector('[role="tablist"]').getBoundingClientRect();
    return [...document.querySelectorAll('[role="tab"]')].map((t) => {
      const r = t.getBoundingClientRect();
      return [t.textContent, t.scrollWidth <= t.clientWidth && r.left >= row.left - 0.5 &&
                             r.right <= row.right + 0.5 && r.right <= window.innerWidth];
    });)JS";

// Compared as text with the result of kTabsWhole, so it must keep the page's tab order and the
// compact JSON form without blanks. The two raw literals join into one string.
constexpr const char* kAllWhole =
    R"([["État",true],["Chat local",true],["Modèles",true],["Contexte",true],["Revue code",true],)"
    R"(["Projets",true],["Journal",true]])";

// Shared by both themes. It waits for the host identifier first, because the width, heading and
// tabs are read from the page as it stands at that moment.
void check_dashboard_screen(Driver& d, const std::string& png) {
    d.check(dashboard_ready(d), "le tableau de bord n'a pas reçu l'état du host");
    d.check(d.page("return window.innerWidth;") == "520", "largeur de la fenêtre : " + d.page("return window.innerWidth;"));
    const auto screen = testing::check_screen(d.app(), ".dashboard h1", "En ligne", shot_path(png));
    d.check(screen.ok(), "écran : " + screen.detail);
    const std::string tabs = d.page(kTabsWhole);
    // One comparison covers labels, order and fit: a missing, renamed or moved tab fails just as a
    // cut one does.
    d.check(tabs == kAllWhole, "onglets : " + tabs);
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that has to be the test body.
#define SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

TEST(DashboardWindow, OpensWithStoredCredentialsAndEveryTabFits) {
    SKIP_WITHOUT_DISPLAY();
    // The body runs twice: the parent starts this test again in a child, judges the outcome and
    // returns here, while the child passes this line and opens the window.
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    lib::run(testing::window_parts(paired_run([](Driver& d) { check_dashboard_screen(d, "dashboard-window.png"); })));
}

TEST(DashboardWindow, DarkDesktopThemeKeepsTheLightDashboard) {
    SKIP_WITHOUT_DISPLAY();
    // GTK reads GTK_THEME from the environment when it starts, so the dark theme is given to the
    // child and the parent's environment stays as it was.
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({{"GTK_THEME", "Adwaita:dark"}}));
    lib::run(testing::window_parts(paired_run([](Driver& d) {
        check_dashboard_screen(d, "dashboard-window-dark.png");
        const std::string looks = d.page(
            "const s = getComputedStyle(document.querySelector('.dashboard h1'));"
            "return [getComputedStyle(document.body).backgroundColor, s.color,"
            " getComputedStyle(document.querySelector('.dashboard-tab--active')).backgroundColor];");
        // White page, near-black heading, light grey active tab. The raw string needs its J
        // delimiter, because the text itself contains a closing parenthesis followed by a quote,
        // which would end a plain one.
        d.check(looks == R"J(["rgb(255, 255, 255)","rgb(23, 23, 23)","rgb(245, 245, 245)"])J", "couleurs : " + looks);
    })));
}

// GTK is called on the main thread, hence call_on_main. A clipboard without text and a call that
// yields no value both come back as an empty string, which simply fails to match in the polling
// below.
std::string clipboard_text() {
    return platform::call_on_main<std::string>([] {
               // Runs the main loop while it waits, so other events may be handled before it
               // returns. The result is null or a new string owned by the caller; g_free accepts
               // both.
               gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
               std::string out = text ? text : "";
               g_free(text);
               return out;
           })
        .value_or("");
}

TEST(DashboardWindow, CopyByARealClickFillsTheClipboard) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    lib::run(testing::window_parts(paired_run([](Driver& d) {
        d.check(dashboard_ready(d), "le tableau de bord n'a pas reçu l'état du host");
        (void)platform::call_on_main<bool>([] {
            // Puts a known other text there first, so an identifier left from earlier cannot pass
            // for a fresh copy. With -1 GTK takes the length from the terminating zero.
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "avant", -1);
            return true;
        });
        // The button is centred in the window, and two animation frames pass before its place is
        // read, so the scroll has taken effect. The script returns the middle of the button: left
        // 400 and width 60 give x = 430. Parsing runs without exceptions, so unreadable text gives
        // a discarded value, which is not an array.
        const auto where = nlohmann::json::parse(
            d.page("const b = [...document.querySelectorAll('.host-id-row button')].find((e) => e.textContent === 'Copier');"
                   "b.scrollIntoView({ block: 'center' });"
                   "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                   "const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];"),
            nullptr, false);
        d.check(where.is_array() && where.size() == 2, "bouton Copier introuvable : " + where.dump());
        // check() does not leave the body, so this return keeps where[0] and where[1] from being
        // read when they do not exist.
        if (!where.is_array() || where.size() != 2) return;
        d.check(testing::click_in_view(where[0].get<double>(), where[1].get<double>()), "pas de vue pour le clic");
        const bool copied = testing::wait_until([&] {
            // The quotes belong to the expected text, as page() returns a JSON string.
            return d.page("return document.querySelector('.host-id-row button').textContent;") == "\"Copié\"";
        });
        d.check(copied, "le bouton ne dit pas Copié : " + d.page("return document.querySelector('.host-id-row button').textContent;"));
        std::string seen;
        // seen keeps the last text read, so a failure shows what the clipboard held instead. It is
        // polled for up to 10 s, since the changed label alone does not prove that the desktop has
        // the text.
        const bool held = testing::wait_until([&] { return (seen = clipboard_text()) == kHostId; }, 10s);
        d.check(held, "presse-papiers : " + seen);
    })));
}

}  // namespace dashboard_window
}  // namespace
}  // namespace tolvaranix
