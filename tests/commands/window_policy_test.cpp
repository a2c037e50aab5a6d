// The real window's guards and settings under a display: what the view may
// show, where the bridge exists and whose address a call carries, the page's
// policy and the developer tools, the close button without a tray host, the
// first frame, the window settings, and a clean stop on "Quitter". Each case
// runs the whole application in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/runtime/runtime.hpp"
#include "base/nlohmann_json.hpp"
#include "context/indexing/index_services.hpp"
#include "context/store/context_store.hpp"
#include "context/store/links.hpp"
#include "context/sync/link_sync.hpp"
#include "platform/seal/seal_key.hpp"
#include "support/closed_port_updates.hpp"
#include "support/test_model_runtime.hpp"
#include "lib/settings_store.hpp"
#include "lib/single_instance.hpp"
#include "commands/iconify_watch.hpp"
#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "platform/shell/gtk_tray.hpp"
#include "platform/shell/main_thread.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/private_display.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"
#include "support/fixed_seal_key.hpp"
#include "support/host_program.hpp"

namespace tolvaranix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using platform::AppHandle;
using testing::page_text;
using testing::wait_until;
using namespace std::chrono_literals;

using testing::driven;
using testing::Driver;
using testing::expect_driver_ok;

// GTEST_SKIP returns from the function it stands in, so this must be expanded directly in a test
// body and not in a helper. It comes first in a test, before GTK is touched, and an empty DISPLAY
// counts as no display. The child process passes through it again.
#define SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

// ---- navigation and the bridge's origin ----

std::mutex g_opened_mutex;  // guards: g_opened
// Filled by the open_external callback that the navigation test sets, and read by its script
// through opened(). The callback only appends, and the list is filled in the child process, so the
// test starts from an empty one.
std::vector<std::string> g_opened;

// Returns a copy, so callers can use size() and back() without holding the lock. Two calls give
// two snapshots, and since the list only grows, the second is at least as long as the first.
std::vector<std::string> opened() {
    std::lock_guard lock(g_opened_mutex);
    return g_opened;
}

// The parent only starts this same test again in a child process and judges the outcome. The code
// after that line runs in the child, where the script tries each address while lib::run keeps the
// window going.
TEST(HostWindowPolicy, OnlyTheProgramsPagesAreShownOutsideLinksGoToTheOpener) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));

    // Static, so that the script's lambda can use the server without capturing it and the server
    // outlives the run.
    static testing::FakeHttpServer server;
    server.route("*", "/page", [](const testing::HttpRequest&) {
        return testing::HttpReply::text(200, "<p>page distante</p>", "text/html");
    });
    auto run = driven([](Driver& d) {
        // The page's answers come back as JSON text, so the expected address keeps its double
        // quotes inside the raw string.
        const std::string here = R"("tolvaranix://localhost/index.html")";
        struct Case {
            std::string target;
            bool to_opener;
        };
        // http, https and mailto leave through the opener. The other schemes must be dropped
        // silently, among them one that merely begins with the program's own scheme name, which a
        // prefix comparison would let in.
        const std::vector<Case> cases = {
            {server.url() + "/page", true},
            {"https://exemple.invalid/aide", true},
            {"mailto:support@exemple.invalid", true},
            {"file:///etc/passwd", false},
            {"data:text/html,<p>x</p>", false},
            {"ftp://127.0.0.1/", false},
            {"tolvaranix-x://localhost/index.html", false},
        };
        for (const auto& c : cases) {
            // Counted before the navigation starts, because the opener can be called at any moment
            // after it. Only growth past this number can be put down to the current target.
            const std::size_t before = opened().size();
            // dump() quotes and escapes the target, so it lands in the script as a valid string
            // literal. The script returns true at once and does not wait for the navigation's
            // outcome.
            d.page("location.href = " + nlohmann::json(c.target).dump() + "; return true;");
            if (c.to_opener) {
                // The hand-over can come after the script has answered, so it is polled for up to
                // 5 s. Checking the last entry as well as the count ties the call to this target
                // and not to an earlier one.
                d.check(wait_until([&] { return opened().size() > before && opened().back() == c.target; }, 5s),
                        "pas transmis à l'ouvreur : " + c.target);
            } else {
                // A refusal gives nothing to wait for. The script leaves a fixed 300 ms for a
                // wrong hand-over to show up, then expects the count to be unchanged.
                std::this_thread::sleep_for(300ms);
                d.check(opened().size() == before, "transmis à l'ouvreur à tort : " + c.target);
            }
            // Holds for both kinds of target: an address given to the opener must not also replace
            // the page in the view.
            d.check(d.page("return location.href;") == here, "la vue a quitté la page pour " + c.target);
        }
        // A new window is refused outright.
        const std::size_t before = opened().size();
        // window.open gives null when no window was made, so the page itself can report the
        // refusal. The address is one the opener would accept as a plain navigation, which makes
        // the unchanged count below meaningful.
        d.check(d.page("return window.open(" + nlohmann::json(server.url() + "/page").dump() + ") === null;") == "true",
                "window.open a ouvert une fenêtre");
        std::this_thread::sleep_for(300ms);
        d.check(opened().size() == before, "window.open a atteint l'ouvreur");
        d.check(platform::call_on_main<int>([] { return int(g_list_length(gtk_window_list_toplevels())); }).value_or(0) >= 1,
                "fenêtres");
        // Must come after all the navigations and the window.open attempt. Both aimed at this
        // server, and its route takes any method, so a single load by the view would have left a
        // request here.
        d.check(server.requests().empty(), "la page distante a été chargée");

        // No message handler is offered to the page; a call carries its
        // document's own address, whatever the page puts in its message.
        d.check(d.page("return typeof (window.webkit && window.webkit.messageHandlers && "
                       "window.webkit.messageHandlers.tolvaranix);") == R"("undefined")",
                "le gestionnaire de messages est visible de la page");
        const std::string forged = d.page(R"JS(
            return await new Promise((resolve) => {
              document.addEventListener('tolvaranix-reply', function onReply(e) {
                const r = JSON.parse(e.detail);
                if (r.ticket !== 'forgé') return;
                document.removeEventListener('tolvaranix-reply', onReply);
                resolve(JSON.parse(r.text));
              });
              const message = JSON.stringify({ id: 77, cmd: 'get_default_data_dir', args: {} });
              document.dispatchEvent(new CustomEvent('tolvaranix-call', {
                detail: JSON.stringify({ ticket: 'forgé', message, origin: 'http://127.0.0.1:1/' }) }));
            });)JS");
        // The run has no handler of its own, so the small dispatcher of window_parts answers with
        // the origin it was given. A match means the origin came from the document's address and
        // the claimed one was ignored.
        d.check(nlohmann::json::parse(forged, nullptr, false).value("value", nlohmann::json()) ==
                    nlohmann::json{{"local", true}, {"url", "tolvaranix://localhost/index.html"}},
                "origine de l'appel : " + forged);

        // A call's address is the one the engine gives its request: one
        // sent by the page itself without it is never local, whatever it
        // says of itself (the page's policy may also keep it from leaving).
        const std::string bare = d.page(R"JS(
            try {
              const response = await fetch('tolvaranix://localhost/__bridge/call', {
                method: 'POST', referrerPolicy: 'no-referrer', cache: 'no-store',
                body: JSON.stringify({ id: 78, cmd: 'get_default_data_dir', args: {}, origin: 'tolvaranix://localhost/' }) });
              return await response.json();
            } catch (e) { return 'refusé: ' + String(e); })JS");
        // Several outcomes are accepted: the fetch throws and gives the "refusé" text, the call is
        // answered with an error, or it is answered as not local. Only an answer holding
        // "local":true fails.
        d.check(bare.find(R"("local":true)") == std::string::npos, "appel sans adresse : " + bare);

        // Files dropped on the view never reach the page.
        d.check(platform::call_on_main<bool>([] {
                    // GTK gives a null target list for a widget that is not set up as a drop
                    // destination. A missing view gives false and so fails the check too.
                    auto* view = testing::main_web_view();
                    return view && gtk_drag_dest_get_target_list(GTK_WIDGET(view)) == nullptr;
                }).value_or(false),
                "la vue accepte encore les dépôts de fichiers");
    });
    // Takes the place of the real opener, so no browser or mail program is started by the test. It
    // has to be set before window_parts, which builds the shell from these options at once. The
    // empty Status reports success.
    run.options.open_external = [](std::string_view url) -> Status {
        std::lock_guard lock(g_opened_mutex);
        g_opened.emplace_back(url);
        return {};
    };
    lib::run(testing::window_parts(std::move(run)));
}

// Tests the decision function alone, so it needs neither a display nor a child process. The test
// above checks that the window acts on such verdicts.
TEST(HostWindowPolicy, NavigationVerdicts) {
    using V = platform::NavigationVerdict;
    // The host must match as a whole. In "localhost.evil" the known name is only a prefix, and in
    // "localhost@evil" it is the user part while the host is "evil", so both are refused. Schemes
    // compare without regard to case, as "HTTPS:" shows, and the empty address is refused.
    const std::vector<std::pair<std::string, V>> cases = {
        {"tolvaranix://localhost/index.html", V::show},
        {"tolvaranix://localhost/assets/x.js?v=1#a", V::show},
        {"tolvaranix://localhost", V::show},
        {"tolvaranix://localhost.evil/", V::refuse},
        {"tolvaranix://localhost@evil/", V::refuse},
        {"http://127.0.0.1:8080/", V::open_outside},
        {"HTTPS://exemple.invalid/", V::open_outside},
        {"mailto:a@b.c", V::open_outside},
        {"javascript:alert(1)", V::refuse},
        {"about:blank", V::refuse},
        {"file:///etc/passwd", V::refuse},
        {"", V::refuse},
    };
    for (const auto& [uri, want] : cases) EXPECT_EQ(platform::navigation_verdict(uri), want) << uri;
}

// ---- the page's policy and the developer tools ----

struct PolicyCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // False makes the child clear the content security policy before the shell gets its context.
    bool with_policy;
};

class PagePolicy : public ::testing::TestWithParam<PolicyCase> {};

// Without the header both probes get through: that is what makes this test
// fail when the policy stops being sent.
TEST_P(PagePolicy, InlineScriptsAndOutsideImages) {
    SKIP_WITHOUT_DISPLAY();
    const bool with_policy = GetParam().with_policy;
    // An optional without a value means the variable is absent in the child. The strict case
    // therefore runs without TLX_TEST_NO_POLICY, and the other case runs with it set to "1".
    if (!testing::in_child())
        return expect_driver_ok(testing::rerun_in_child({{"TLX_TEST_NO_POLICY", with_policy ? std::nullopt : std::optional<std::string>("1")}}));

    static testing::FakeHttpServer server;
    // A 404 is enough, since the test counts the requests that arrive and does not need a picture.
    server.route("GET", "/x.png", [](const testing::HttpRequest&) { return testing::HttpReply::text(404, ""); });
    auto run = driven([with_policy](Driver& d) {
        // The flag is set to false first, so a blocked script gives "false" and not an undefined
        // value. An inline script that is allowed runs as soon as it is appended; the 100 ms are
        // margin.
        const std::string ran = d.page(
            "window.__inlineRan = false;"
            "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
            "document.head.append(s);"
            "await new Promise((r) => setTimeout(r, 100)); return window.__inlineRan;");
        d.check(ran == (with_policy ? "false" : "true"), "script en ligne : " + ran);
        // A blocked image and a 404 both end in onerror, so the event cannot tell them apart and
        // the server's request list decides. The 2 s timer ends the wait if neither event comes.
        d.page("const img = new Image(); img.src = " + nlohmann::json(server.url() + "/x.png").dump() +
               "; await new Promise((r) => { img.onload = r; img.onerror = r; setTimeout(r, 2000); }); return true;");
        const bool fetched = !server.requests().empty();
        // With the policy on, fetched must be false, and false == !true holds. With it off, the
        // request must arrive, and true == !false holds.
        d.check(fetched == !with_policy, fmt::format("image extérieure demandée : {}", fetched));
        const std::string devtools = platform::call_on_main<std::string>([] {
                                         auto* view = testing::main_web_view();
                                         if (!view) return std::string("?");
                                         return std::string(webkit_settings_get_enable_developer_extras(
                                                                webkit_web_view_get_settings(view))
                                                                ? "on"
                                                                : "off");
                                     }).value_or("?");
        fmt::print("DEVTOOLS {}\n", devtools);
    });
    // adjust runs inside create_context, after the built-in context is made and before it is
    // handed on, so the shell is given the empty policy from the start.
    if (std::getenv("TLX_TEST_NO_POLICY")) run.adjust = [](platform::ShellContext& c) { c.content_security_policy.clear(); };
    lib::run(testing::window_parts(std::move(run)));
}

// The generator uses the case's name in place of a number, which gives names such as
// HostWindowPolicy/PagePolicy.InlineScriptsAndOutsideImages/strict.
INSTANTIATE_TEST_SUITE_P(HostWindowPolicy, PagePolicy,
                         ::testing::Values(PolicyCase{"strict", true}, PolicyCase{"none", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostWindowPolicy, DeveloperToolsOnlyUnderTheDebugVariable) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        // Only "1" turns the tools on. An absent variable, "0" and an empty value all leave them
        // off, so merely being set is not enough.
        const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
            {std::nullopt, "DEVTOOLS off"}, {"0", "DEVTOOLS off"}, {"", "DEVTOOLS off"}, {"1", "DEVTOOLS on"}};
        for (const auto& [value, want] : cases) {
            // Each value gets its own process, so the application starts afresh with it. The child
            // prints what the view's settings hold and the parent compares that line with the
            // expected one.
            auto run = testing::rerun_in_child({{"TOLVARANIX_DEVTOOLS", value}});
            expect_driver_ok(run);
            EXPECT_THAT(run.output, HasSubstr(want)) << value.value_or("(absente)");
        }
        return;
    }
    auto run = driven([](Driver&) {
        const bool on = platform::call_on_main<bool>([] {
                            auto* view = testing::main_web_view();
                            return view && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
                        }).value_or(false);
        fmt::print("DEVTOOLS {}\n", on ? "on" : "off");
    });
    lib::run(testing::window_parts(std::move(run)));
}

// ---- the close button with no tray host ----

TEST(HostWindowTray, CloseWithoutATrayHostIconifiesAndKeepsServing) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        // The status icon alone, never embedded; then the indicator that
        // takes over after the grace, finds no indicator host either and
        // falls back on the status icon.
        for (const char* grace_ms : {"60000", "100"}) {
            // Names the round in any failure message, since both rounds run the same checks.
            SCOPED_TRACE(std::string("embed grace ") + grace_ms + " ms");
            // A new display for each round, kept until the child has ended. On the shared display
            // a tray host could embed the icon, and the case would no longer be the one tested.
            auto display = testing::PrivateDisplay::start();
            if (!display) GTEST_SKIP() << "Xvfb introuvable";
            expect_driver_ok(
                testing::rerun_in_child({{"DISPLAY", display->name()}, {"TLX_TEST_EMBED_GRACE_MS", grace_ms}}));
        }
        return;
    }
    // GTK has to be initialised before the watch is set up, and the watch has to be in place
    // before lib::run builds the window, so that no iconify request goes unseen.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    testing::watch_iconify_requests();
    // The parent sets this variable for each round, so the child can count on it; "100" becomes
    // 100 ms here.
    const auto grace = std::chrono::milliseconds(std::atoi(std::getenv("TLX_TEST_EMBED_GRACE_MS")));

    auto run = driven([grace](Driver& d) {
        auto tray = d.app()->tray_by_id(lib::kTrayId);
        // The tray object must exist and still report that it is not shown. This is the state in
        // which hiding the window would leave no way to bring it back.
        d.check(tray && !tray->shown(), "un tray est affiché sur l'écran privé");
        // Only the 100 ms round goes in here. In the other round 60000 ms equals 60 s, is not less
        // than it, and the hand-over to the indicator is not waited for.
        if (grace < 60s) {
            auto gtk = std::dynamic_pointer_cast<platform::GtkTray>(tray);
            d.check(gtk && wait_until(
                               [&] {
                                   // Both conditions are read in one call on the GTK thread, so
                                   // they describe the same moment. The backend stays "indicator"
                                   // after the fallback; what changes is that the status icon is
                                   // visible again.
                                   return platform::call_on_main<bool>([&] {
                                              G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                                              return gtk->backend() == platform::TrayBackend::indicator &&
                                                     gtk_status_icon_get_visible(gtk->status_icon());
                                              G_GNUC_END_IGNORE_DEPRECATIONS
                                          }).value_or(false);
                               },
                               60s),
                    "l'indicateur n'est pas revenu à l'icône de statut");
        }
        auto window = d.app()->window("main");
        window->close();
        // Looks at the iconify request itself, which the watch records, and not at a window state
        // that a window manager would have to set.
        d.check(wait_until([] { return testing::iconify_requested(); }, 30s), "fermer n'a pas iconifié la fenêtre");
        // Gives a wrong hide time to take effect after the iconify request, so that the visibility
        // check does not pass merely by being early.
        std::this_thread::sleep_for(200ms);
        d.check(window->is_visible(), "la fenêtre a été cachée sans tray pour la rendre");
        // Still serving: the page still answers its calls.
        d.check(d.page("return await window.__TOLVARANIX__.invoke('plugin:app|version', {});") == R"("0.2.6")",
                "le host ne répond plus");
    });
    run.options.tray.embed_grace = grace;
    lib::run(testing::window_parts(std::move(run)));
}

// ---- first frame, settings, quitting ----

std::filesystem::path first_frame_path() {
    // A fixed path and not a temporary one, because the child writes the picture and the parent
    // reads it after the child has ended.
    return std::filesystem::path(TLX_BINARY_DIR) / "test-tmp" / "first-frame.png";
}

// An emission hook sees this signal for every widget, so the first tests let only a window whose
// child is a web view through. Returning TRUE keeps the hook for the next event and FALSE removes
// it.
gboolean shoot_on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(object) || !GTK_IS_BIN(object)) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(object));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) return TRUE;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(object));
    if (!gdk) return TRUE;
    // Waits until the display server has handled the requests sent so far, so the copy that
    // follows shows their result.
    gdk_display_sync(gdk_window_get_display(gdk));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    // A display busy with the other tests' windows can refuse the copy: the
    // next map event of the window is then its first frame we can see.
    if (!shot) return TRUE;
    // A failed save is not reported here. The parent notices it, because the picture is then
    // missing or unreadable.
    gdk_pixbuf_save(shot, first_frame_path().c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return FALSE;  // the first mapping only
}

TEST(HostWindow, FirstFrameAfterMappingIsWhite) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        std::filesystem::create_directories(first_frame_path().parent_path());
        // Removes the picture of an earlier run; otherwise a child that captured nothing would be
        // judged by the old file.
        std::filesystem::remove(first_frame_path());
        expect_driver_ok(testing::rerun_in_child({}));
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(first_frame_path().c_str(), nullptr);
        ASSERT_NE(shot, nullptr) << "pas de capture au moment du mappage";
        const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
        const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* px = gdk_pixbuf_read_pixels(shot);
        int dark = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows are addressed by stride and not by width times channels, because a row can
                // end in padding. With rows aligned to 4 bytes, 101 pixels of 3 channels take 303
                // bytes but the next row starts at 304.
                const guchar* p = px + y * stride + x * n;
                // One channel under 200 is enough to count as dark: (255, 255, 199) counts and
                // (200, 200, 200) does not. Slightly off-white pixels pass, and a single dark one
                // fails the test.
                if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++dark;
            }
        EXPECT_EQ(dark, 0) << "pixels sombres dans la première image : " << dark << " sur " << w * h;
        g_object_unref(shot);
        return;
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // Installed before lib::run, since the window is created and mapped inside it and the first
    // mapping is the one wanted. The script is empty because the hook does the work.
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, shoot_on_map, nullptr, nullptr);
    lib::run(testing::window_parts(driven([](Driver&) {})));
}

// Whether the page had finished loading when the window "main" first mapped.
std::atomic<bool> g_page_loaded{false};
// Written by a hook on the GTK thread and polled from the script's thread, hence atomic.
std::atomic<int> g_mapped_loaded{-1};  // -1: not mapped yet, else 0 or 1

gboolean note_load(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    // The signal's arguments are the view, then the load event. Started, redirected and committed
    // come before finished and are ignored. The flag is not reset, so it tells whether any load
    // had finished.
    if (static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) == WEBKIT_LOAD_FINISHED) g_page_loaded = true;
    return TRUE;
}

gboolean note_map(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(object) || !GTK_IS_BIN(object)) return TRUE;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(object));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) return TRUE;
    // Records the state of the load at the moment of mapping. The hook is then removed, so a later
    // mapping cannot overwrite the first result.
    g_mapped_loaded = g_page_loaded ? 1 : 0;
    return FALSE;
}

void hook_map_and_load() {
    // WebKit registers "load-changed" when the web view's class is first initialised. Taking and
    // dropping a class reference forces that before any view exists; without it the lookup below
    // would find no signal and give 0.
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, note_load, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, note_map, nullptr, nullptr);
}

// The page loads while the window is unmapped: it shows with its page, not
// blank (the wait is long enough here never to be what shows it).
TEST(HostWindow, TheWindowShowsOnceItsPageHasLoaded) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    hook_map_and_load();
    auto run = driven([](Driver& d) {
        auto window = d.app()->window("main");
        d.check(wait_until([&] { return window->is_visible(); }), "la fenêtre ne s'est pas montrée");
        // The map event can come after the window already counts as visible. The value is only
        // judged once it has left -1, or "not mapped yet" would be taken for a failure.
        d.check(wait_until([] { return g_mapped_loaded >= 0; }), "la fenêtre n'a pas été mappée");
        d.check(g_mapped_loaded == 1, "la fenêtre a été mappée avant la fin du chargement de sa page");
    });
    run.options.reveal_wait = 120s;
    lib::run(testing::window_parts(std::move(run)));
}

// A page that is slow to load does not keep the window away: the wait ends.
TEST(HostWindow, AWindowWhosePageIsLateShowsAfterTheWait) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    hook_map_and_load();
    testing::WindowRun run;
    // Checked before the page can have loaded: the task starts with the shell.
    run.tasks.init_tray_status = [](AppHandle app) {
        // The driver is made by hand here, so finish() has to be called at the end of the script.
        Driver d(app);
        d.check(wait_until([] { return g_mapped_loaded >= 0; }), "la fenêtre n'a pas été mappée");
        // 0 means the window was mapped while no load had finished, which is what a wait of 0 ms
        // must give. The page is then still expected to load behind the window already shown.
        d.check(g_mapped_loaded == 0, "la fenêtre a attendu sa page au-delà du délai");
        d.check(testing::wait_for_page(app), "la page ne s'est pas chargée");
        d.finish();
    };
    run.options.reveal_wait = 0ms;
    lib::run(testing::window_parts(std::move(run)));
}

// A window set not to show stays hidden once its page is there, and a hide
// asked for before the page has loaded is not undone by it; show() shows it.
TEST(HostWindow, AHiddenWindowStaysHiddenUntilShown) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        // "0" starts with a window configured as hidden. "1" starts with one that would normally
        // be revealed, so there only the early hide() keeps it away.
        for (const char* visible : {"0", "1"}) {
            SCOPED_TRACE(visible);
            expect_driver_ok(testing::rerun_in_child({{"TLX_VISIBLE", visible}}));
        }
        return;
    }
    const char* env = std::getenv("TLX_VISIBLE");
    const bool visible = env && std::string_view(env) == "1";
    testing::WindowRun run;
    run.tasks.init_tray_status = [](AppHandle app) {
        auto window = app->window("main");
        // Called before anything waits for the page, so that the hide comes ahead of the reveal
        // that the end of loading would bring.
        window->hide();
        Driver d(app);
        d.check(testing::wait_for_page(app), "la page ne s'est pas chargée");
        // Leaves time after the load for a wrong reveal to happen before the visibility is read.
        std::this_thread::sleep_for(500ms);
        d.check(!window->is_visible(), "la fenêtre s'est montrée d'elle-même");
        window->show();
        d.check(wait_until([&] { return window->is_visible(); }), "show() ne montre pas la fenêtre");
        d.finish();
    };
    run.adjust = [visible](platform::ShellContext& c) { c.main_window.visible = visible; };
    // Longer than the 90 s allowed for the page plus the 500 ms pause, so the end of the wait
    // cannot show the window while the script checks that it is hidden.
    run.options.reveal_wait = 120s;
    lib::run(testing::window_parts(std::move(run)));
}

TEST(HostWindow, ConfiguredSettingsReachTheGtkWindow) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    auto run = driven([](Driver& d) {
        // Everything is read in a single call on the GTK thread and carried back by value, so the
        // checks can run on the script's own thread.
        struct Seen {
            bool resizable, decorated, deletable, skip_taskbar, accept_focus;
            double zoom_before, zoom_after, zoom_reset;
        };
        // A key reaches only a realized window: on a loaded machine the page
        // can answer before the window is shown.
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;) {
            const auto realized = platform::call_on_main<bool>([] {
                GtkWindow* w = testing::main_gtk_window();
                return w && gtk_widget_get_realized(GTK_WIDGET(w));
            });
            if (realized && *realized) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto seen = platform::call_on_main<Seen>([] {
            GtkWindow* w = testing::main_gtk_window();
            WebKitWebView* view = testing::main_web_view();
            Seen s{};
            // The zeroed values still fail the test: skip_taskbar would be false and the zoom
            // would not have grown.
            if (!w || !view) return s;
            s.resizable = gtk_window_get_resizable(w);
            s.decorated = gtk_window_get_decorated(w);
            s.deletable = gtk_window_get_deletable(w);
            s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
            s.accept_focus = gtk_window_get_accept_focus(w);
            s.zoom_before = webkit_web_view_get_zoom_level(view);
            auto press = [&](guint key) {
                GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
                // gdk_event_free drops the event's reference to its window, so the event must be
                // given a reference of its own. Without it the window would lose one that others
                // still count on.
                e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
                e->key.keyval = key;
                e->key.state = GDK_CONTROL_MASK;
                gtk_widget_event(GTK_WIDGET(w), e);
                gdk_event_free(e);
            };
            // The zoom is read before, between and after the two keys. Ctrl and plus must raise it
            // and Ctrl and 0 must bring it back, so the order of these lines matters.
            press(GDK_KEY_plus);
            s.zoom_after = webkit_web_view_get_zoom_level(view);
            press(GDK_KEY_0);
            s.zoom_reset = webkit_web_view_get_zoom_level(view);
            return s;
        });
        d.check(seen.has_value(), "pas de fenêtre");
        if (!seen) return;
        d.check(!seen->resizable, "redimensionnable");
        d.check(!seen->decorated, "décorée");
        d.check(!seen->deletable, "fermable");
        d.check(seen->skip_taskbar, "présente dans la barre des tâches");
        d.check(!seen->accept_focus, "accepte le focus");
        // The margin keeps rounding from passing for a zoom step: from 1.0, the level must exceed
        // 1.05. The reset must give exactly 1.0.
        d.check(seen->zoom_after > seen->zoom_before + 0.05 && seen->zoom_reset == 1.0,
                fmt::format("zoom {} → {} → {}", seen->zoom_before, seen->zoom_after, seen->zoom_reset));
        // Asks for one of the same settings through the bridge, so the page's answer is checked
        // against the configured value as well as the GTK window.
        d.check(d.page("return await window.__TOLVARANIX__.invoke('plugin:window|is_resizable', {});") == "false",
                "plugin:window|is_resizable");
    });
    run.adjust = [](platform::ShellContext& c) {
        // The five window flags are set to the opposite of GTK's defaults, so a setting that never
        // reached the window would show up as a failed check.
        auto& w = c.main_window;
        w.resizable = false;
        w.decorations = false;
        w.closable = false;
        w.skip_taskbar = true;
        w.focusable = false;
        w.zoom_hotkeys = true;
        w.min_width = 400;
        w.max_width = 900;
    };
    lib::run(testing::window_parts(std::move(run)));
}

// Answers the first message box on screen with `response`; false when none came up.
bool answer_message_box(GtkResponseType response) {
    // The box opens some time after the page's call, so the search is repeated for up to 10 s.
    // Each try runs on the GTK thread, where the list of windows may be walked.
    return wait_until([response] {
        return platform::call_on_main<bool>([response] {
                   bool answered = false;
                   GList* tops = gtk_window_list_toplevels();
                   for (GList* t = tops; t && !answered; t = t->next) {
                       if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
                       // Responding can close the box, so the loop stops before it looks at
                       // another window. The list is a copy of the window list: its nodes are
                       // freed below, the windows are not.
                       gtk_dialog_response(GTK_DIALOG(t->data), response);
                       answered = true;
                   }
                   g_list_free(tops);
                   return answered;
               })
            .value_or(false);
    }, 10s);
}

TEST(HostWindow, PluginCommandsFromThePage) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    auto run = driven([](Driver& d) {
        auto invoke = [&](const std::string& key, const std::string& args = "{}") {
            // A refusal is turned into a value, {err: …}, so that it can be compared like an
            // answer. The key is pasted between single quotes as it is and must hold none; args is
            // JavaScript source text.
            return d.page("try { return {ok: await window.__TOLVARANIX__.invoke('" + key + "', " + args +
                          ")}; } catch (e) { return {err: String(e)}; }");
        };
        // Three kinds of outcome: commands that answer, one that is known but not offered on this
        // system, and one the access list refuses. The two refusals must keep their different
        // messages.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"plugin:app|name", R"({"ok":"Tolvaranix Host"})"},
            {"plugin:app|identifier", R"({"ok":"app.tolvaranix.runner"})"},
            {"plugin:window|title", R"({"ok":"Tolvaranix Host"})"},
            {"plugin:window|is_visible", R"({"ok":true})"},
            {"plugin:notification|is_permission_granted", R"({"ok":true})"},
            {"plugin:menu|new", R"({"err":"La commande plugin:menu|new n'est pas proposée sur ce système"})"},
            {"plugin:window|set_title", R"({"err":"Command plugin:window|set_title not allowed by ACL"})"},
        };
        for (const auto& [key, want] : cases) d.check(invoke(key) == want, key + " : " + invoke(key));

        for (auto [response, want] : {std::pair{GTK_RESPONSE_YES, "true"}, std::pair{GTK_RESPONSE_NO, "false"}}) {
            // The promise is kept on the window object and the script returns at once. Awaiting it
            // here would block this thread until the box is answered, and this same thread gives
            // the answer on the next line.
            d.page("window.__box = window.__TOLVARANIX__.invoke('plugin:dialog|message', "
                   "{message: 'Supprimer la base ?', title: 'Confirmer', kind: 'warning', buttons: 'YesNo'}); return true;");
            d.check(answer_message_box(response), "aucune boîte de message");
            // A settled promise can be awaited again and gives the same value, so the second read
            // in the failure text changes nothing.
            d.check(d.page("return await window.__box;") == want, "réponse de la boîte : " + d.page("return await window.__box;"));
        }
    });
    lib::run(testing::window_parts(std::move(run)));
}

TEST(HostWindow, QuitEndsEveryTaskAndExitsWithinASecond) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({});
        const auto ended = run.ended;
        expect_driver_ok(run);
        EXPECT_THAT(run.output, HasSubstr("BOUCLE ARRÊTÉE"));
        EXPECT_THAT(run.output, Not(HasSubstr("encore en cours")));
        auto at = run.output.find("QUITTER ");
        ASSERT_NE(at, std::string::npos) << run.output;
        // "QUITTER " is 8 bytes long, so the number starts at at + 8, and stoll stops at the
        // line's end.
        const auto quit_ns = std::stoll(run.output.substr(at + 8));
        // The child's steady clock reading can be compared with the parent's because on Linux both
        // processes read the same monotonic clock, counted in nanoseconds.
        const auto quit = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(quit_ns));
        EXPECT_LT(ended - quit, 1s);
        return;
    }
    auto run = driven([](Driver&) {
        fmt::print("QUITTER {}\n", std::chrono::steady_clock::now().time_since_epoch().count());
    });
    // A loop with a long period, as the product's loops have.
    run.tasks.monitor_ollama_loop = [](std::stop_token stop) {
        // sleep_for returns false once a stop is requested, which ends the loop. With a period of
        // one hour, the loop can only end in time if the stop interrupts the sleep.
        while (runtime::sleep_for(std::chrono::hours(1), stop)) {
        }
        fmt::print("BOUCLE ARRÊTÉE\n");
        // Flushed by hand, so the line reaches the parent even if the process ends without
        // flushing its output.
        std::fflush(stdout);
    };
    lib::run(testing::window_parts(std::move(run)));
}

// "Quitter" with the model-server monitor's own loop running (its period is
// 6 s, far past the exit's deadline) and a folder's link sync running (each
// embedding held by the model server): every task of the runtime and every
// command ends in time, the store's file holds the bases the page made, its
// log truncated, and the link the sync left is taken up at the next start.
TEST(HostWindow, QuitStopsTheMonitorAndTheLinkSyncAndLeavesTheStoreCheckpointed) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        testing::TempDir home;
        const auto docs = home.path() / "docs";
        std::filesystem::create_directories(docs);
        // Each note has its own heading and about 600 characters of text. At 150 ms per embedding,
        // 200 files handled one after another take at least 30 s, so the quit can come in the
        // middle of the sync.
        for (int i = 0; i < 200; ++i)
            std::ofstream(docs / fmt::format("note-{:03}.md", i)) << "# Note " << i << "\n\n" << std::string(600, 'a' + i % 26) << "\n";
        auto run = testing::rerun_in_child({{"XDG_DATA_HOME", (home.path() / "share").string()},
                                            {"TLX_TEST_DOCS", docs.string()}});
        expect_driver_ok(run);
        EXPECT_THAT(run.output, HasSubstr("SURVEILLANCE ARRÊTÉE"));
        EXPECT_THAT(run.output, HasSubstr("SYNCHRONISATION EN COURS"));
        EXPECT_THAT(run.output, Not(HasSubstr("tâche(s) encore en cours")));
        EXPECT_THAT(run.output, Not(HasSubstr("commande(s) encore en cours")));
        // The store's file is looked for by name in the whole data folder, so the test does not
        // depend on the folders in between.
        std::optional<std::filesystem::path> main;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path() / "share"))
            if (e.path().filename() == store::sealed_db_name) main = e.path();
        ASSERT_TRUE(main) << run.output;
        // The ten descriptions alone come to 20000 characters, so a main file of 4096 bytes or
        // less would mean the bases had not been moved into it.
        EXPECT_GT(std::filesystem::file_size(*main), 4096u);
        const std::filesystem::path wal = main->string() + "-wal";
        // With an error code, a missing log does not throw. A log that is gone counts the same as
        // one of zero length: in both cases nothing is left waiting outside the main file.
        std::error_code ec;
        const auto log = std::filesystem::file_size(wal, ec);
        EXPECT_TRUE(ec || log == 0) << "journal de " << log << " octets";

        // The next start: the link the quit left "syncing" becomes "error".
        const auto at = run.output.find("DONNÉES ");
        ASSERT_NE(at, std::string::npos) << run.output;
        // "DONNÉES " has 8 characters but 9 bytes, because É takes two in UTF-8. The path runs
        // from at + 9 to the end of that line.
        const std::filesystem::path data = run.output.substr(at + 9, run.output.find('\n', at) - at - 9);
        // Opened only after the child has ended, and with the same fixed key the child used, so
        // that this store can read what the child wrote.
        store::ContextStore next(store::ContextStoreConfig{
            .data_dir = [data] { return data; }, .keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)});
        auto links = store::list_all_context_links(next);
        ASSERT_TRUE(links) << links.error();
        ASSERT_EQ(links->size(), 1u);
        // Read before the recovery, to show that the quit left the link as it was. Only
        // recover_interrupted_syncs then turns it into an error with the "interrupted" message.
        EXPECT_EQ(links->front().last_sync_status, "syncing");
        ASSERT_TRUE(sync::recover_interrupted_syncs(next));
        auto link = store::get_context_link(next, links->front().id);
        ASSERT_TRUE(link) << link.error();
        EXPECT_EQ(link->last_sync_status, "error");
        EXPECT_EQ(link->last_sync_error, std::optional<std::string>(sync::kSyncInterrupted));
        return;
    }
    // This store, the model server, the runtime, the services and the dispatcher are made with new
    // and not deleted, so they stay valid while the run is shutting down. Being static, they can
    // also be used by lambdas that capture nothing.
    static store::ContextStore* st = new store::ContextStore(store::ContextStoreConfig{
        .data_dir = [] { return lib::resolve_data_dir(); }, .keys = std::make_shared<tolvaranix::testing::FixedSealKeyProvider>(0x42)});
    // The embedding model's server, each vector held long enough that the
    // sync is still running when the window quits.
    static testing::FakeModelServer* models = new testing::FakeModelServer();
    models->set_models({"nomic-embed-text:latest"});
    models->set_behaviour("/api/embeddings", {.header_delay = 150ms});
    // release() passes ownership to the static pointer. The order here matters: the runtime needs
    // the fake server's address, the sync services need the runtime, and the dispatcher needs them
    // all.
    static ollama::OllamaRuntime* model_runtime =
        testing::make_test_model_runtime(models->url(), lib::resolve_data_dir(), {"nomic-embed-text:latest"}).release();
    static const sync::SyncServices* sync_services =
        new sync::SyncServices(sync::SyncServices::with_index(indexing::IndexServices::for_runtime(*model_runtime)));
    // Starts from the host's own set of services and replaces only those the test must control;
    // the rest stay as the host has them.
    commands::CommandServices services = commands::CommandServices::for_host();
    services.store = []() -> store::ContextStore& { return *st; };
    services.ollama = []() -> ollama::OllamaRuntime& { return *model_runtime; };
    services.sync = []() -> const sync::SyncServices& { return *sync_services; };
    services.updates = testing::closed_port_updates;
    static commands::Dispatcher* dispatcher = new commands::Dispatcher(std::move(services));
    auto run = driven([](Driver& d) {
        std::string first;
        for (int i = 0; i < 10; ++i) {  // the most a host holds
            const std::string made = d.page("try { return {ok: (await window.__TOLVARANIX__.invoke('create_knowledge_base', "
                                            "{name: 'Base " + std::to_string(i) + "', description: 'd'.repeat(2000)})).id}; }"
                                            " catch (e) { return {err: String(e)}; }");
            const auto answer = nlohmann::json::parse(made, nullptr, false);
            d.check(answer.is_object() && answer.contains("ok") && answer["ok"].is_string(), "base : " + made);
            // The type is checked again before reading, so a wrong answer is reported by the check
            // above and does not throw here. Only the first base's id is kept, for the folder
            // link.
            if (i == 0 && answer.is_object() && answer.contains("ok") && answer["ok"].is_string())
                first = answer["ok"].get<std::string>();
        }
        // The link command is started and not awaited, because its sync is meant to be still
        // running when the window quits. Awaiting it would hold the script for the whole sync.
        d.page("window.__TOLVARANIX__.invoke('link_context_folder', {kbId: " + nlohmann::json(first).dump() + ", path: " +
               nlohmann::json(std::string(std::getenv("TLX_TEST_DOCS"))).dump() + ", recursive: true}); return true;");
        // Quit once the sync is under way, files still ahead of it.
        const bool under_way = wait_until([] { return models->count("/api/embeddings") >= 3; }, 60s);
        d.check(under_way, "la synchronisation n'a pas commencé");
        if (under_way) fmt::print("SYNCHRONISATION EN COURS\n");
        // Tells the parent which folder to open afterwards, so it need not work the path out
        // itself.
        fmt::print("DONNÉES {}\n", lib::resolve_data_dir().string());
        std::fflush(stdout);
    });
    // Setting dispatch makes window_parts use the real commands in place of its small built-in
    // handler.
    run.dispatch = [](platform::Invocation call, platform::Responder r) { dispatcher->dispatch(std::move(call), std::move(r)); };
    // A runtime of its own for the monitor, apart from the one the sync uses. The task's lambda
    // holds a shared pointer to it, so it lives as long as the task does.
    auto ollama_runtime = std::shared_ptr<ollama::OllamaRuntime>(
        testing::make_test_model_runtime("http://127.0.0.1:9", lib::resolve_data_dir(), {}));
    run.tasks.monitor_ollama_loop = [ollama_runtime](std::stop_token stop) {
        // Blocks until the stop is requested, so the line printed after it proves that the loop
        // ended and was not merely abandoned.
        ollama_runtime->monitor_ollama_loop(stop);
        fmt::print("SURVEILLANCE ARRÊTÉE\n");
        std::fflush(stdout);
    };
    auto parts = testing::window_parts(std::move(run));
    // WindowRun has no field for this step, so it is set on the finished parts. It receives the
    // time left for the exit and passes it on with the dispatcher and the store, which both still
    // exist then.
    parts.before_exit = [](std::chrono::milliseconds left) { commands::end_host_work(*dispatcher, *st, left); };
    lib::run(std::move(parts));
}

// ---- one host per user ----

// The host holds the instance lock; the program started a second time finds
// it, has the hidden window shown and ends with 0 before it builds a window,
// a tray or a store of its own.
TEST(HostWindow, ASecondStartShowsTheRunningWindowAndEndsWithZero) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        testing::TempDir home;
        const auto runtime = home.path() / "run";
        std::filesystem::create_directories(runtime);
        // Mode 0700, which the XDG rules ask of a user's runtime folder.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        auto run = testing::rerun_in_child(testing::host_folders_env(home.path(), runtime));
        expect_driver_ok(run);
        return;
    }
    // Taken before the window is built and held in a static, so the lock covers the whole run and
    // the second program finds it in use.
    static std::unique_ptr<lib::InstanceLock> instance = lib::claim_host_or_exit();
    auto run = driven([](Driver& d) {
        d.check(instance != nullptr, "le premier lancement n'a pas pris le verrou");
        auto window = d.app()->window("main");
        d.check(window != nullptr, "pas de fenêtre main");
        if (!window) return;
        // Hidden first and seen to be hidden, so that a visible window at the end can only come
        // from the second start.
        lib::hide_main_window(*d.app());
        d.check(wait_until([&] { return !window->is_visible(); }), "la fenêtre ne s'est pas masquée");
        // Runs on the script's thread, which leaves the first host's event loop free to answer
        // while the second program is waited for.
        const auto [code, output] = testing::run_program(TLX_HOST_PROGRAM, 120s);
        d.check(code == 0, fmt::format("code du second lancement {} : {}", code, output));
        d.check(output.find("déjà lancé") != std::string::npos, "sortie du second lancement : " + output);
        d.check(wait_until([&] { return window->is_visible(); }), "la fenêtre du premier host n'a pas été affichée");
    });
    lib::run(testing::window_parts(std::move(run)));
}

// The program itself under the sanitizers: it keeps running past the time
// the JavaScript engine first collects (a few seconds in), and a second
// start, with the same runtime folder, ends with 0 and leaves it running.
TEST(HostProgram, RunsUnderTheSanitizersAndASecondStartEndsWithZero) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        // In a child: the programs get this folder's environment, the other tests keep theirs.
        testing::TempDir home;
        const auto runtime = home.path() / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        auto env = testing::host_folders_env(home.path(), runtime);
        // The child needs the folder itself for the program's log, besides the variables that
        // point the programs into it.
        env["TLX_TEST_HOME"] = home.path().string();
        auto run = testing::rerun_in_child(env);
        // The exit code alone is judged: the child has no driver here, since the window belongs to
        // a separate program.
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    const std::filesystem::path home = std::getenv("TLX_TEST_HOME");
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    testing::HostProgram first(TLX_HOST_PROGRAM, home / "first.log");
    ASSERT_GT(first.pid(), 0) << first.spawn_error();
    // A wait of 0 ms returns at once and tells whether the program has ended, so this can be
    // called repeatedly without delaying the test.
    auto alive = [&] { return !first.wait(0ms); };
    const auto socket = runtime / "tolvaranix-host" / "host.sock";
    // The socket shows that the first program can be reached by a second. The wait also stops if
    // the program dies, and the next assertion then tells the two cases apart without using up the
    // 120 s.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket) || !alive(); }, 120s)) << first.output();
    ASSERT_TRUE(alive()) << first.output();
    // Past the first collections of the page's JavaScript engine.
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(alive()) << first.output();
    const auto [code, output] = testing::run_program(TLX_HOST_PROGRAM, 120s);
    EXPECT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("déjà lancé"));
    // Checked again after the second start, so a first program brought down by it is not confused
    // with one that died earlier.
    EXPECT_TRUE(alive()) << first.output();
    // "runtime error" is the wording of the undefined behaviour sanitizer, which by default
    // reports and carries on, so a program still running does not rule out a report.
    EXPECT_THAT(first.output(), Not(HasSubstr("runtime error")));
    EXPECT_THAT(first.output(), Not(HasSubstr("AddressSanitizer")));
}

}  // namespace
}  // namespace tolvaranix
