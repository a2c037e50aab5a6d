// The real window under a display: the built-in context, the WebKit view, the
// page bridge with its access check, the tray and the exit paths. Each case
// runs the whole application in a child process, since the application ends
// its process when it stops.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "lib/startup.hpp"
#include "lib/tray.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/main_thread.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::AppHandle;
using testing::have_display;
using testing::in_page;
using testing::tray_menu;
using testing::tray_tooltip_shown;
using testing::wait_until;
using testing::window_parts;

// Parent and child each compute this same path: the parent deletes the old file, drive saves the
// picture from the child, and the parent then reads it back to measure size and colours.
std::filesystem::path shot_path() { return std::filesystem::path(TLX_BINARY_DIR) / "test-tmp" / "main-window.png"; }

// GTK's own picture of the main window, saved as PNG.
bool save_window_shot(const std::filesystem::path& path) {
    // GTK is used from its main thread, while drive runs on another, so the whole search and save
    // happens inside this call. A call that yields no value counts as not saved.
    return platform::call_on_main<bool>([path] {
               GList* tops = gtk_window_list_toplevels();
               bool saved = false;
               for (GList* t = tops; t && !saved; t = t->next) {
                   GtkWindow* w = GTK_WINDOW(t->data);
                   const char* title = gtk_window_get_title(w);
                   // The null test comes first because a string_view must not be built from a null
                   // title. A hidden window is passed over too.
                   if (!title || std::string_view(title) != "Tolvaranix Host" || !gtk_widget_get_visible(GTK_WIDGET(w)))
                       continue;
                   GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
                   GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                                        gdk_window_get_height(gdk))
                                         : nullptr;
                   if (shot) {
                       // The first nullptr declines error details, the second ends the list of
                       // save options. The pixbuf is a new reference and is released whether or
                       // not the save worked.
                       saved = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
                       g_object_unref(shot);
                   }
               }
               // Frees the list cells alone; the windows in it are borrowed.
               g_list_free(tops);
               return saved;
           })
        .value_or(false);
}

// Everything the window is checked for, from a start-up task's thread. Any
// failure ends the application with code 3; success leaves by "Quitter".
void drive(const AppHandle& app) {
    std::vector<std::string> failures;
    auto check = [&](bool ok, std::string what) {
        // Failures are collected so that one run reports them together. The message argument is
        // built even when ok is true, so a message that calls page or invoke runs its script
        // again.
        if (!ok) failures.push_back(std::move(what));
    };
    // Answers arrive as JSON text, so a string keeps its quotes: "object" is compared with them. A
    // script error becomes text starting with ERREUR, which matches no expected value and so fails
    // the check.
    auto page = [&](const std::string& body) {
        auto r = in_page(app, body);
        return r ? *r : "ERREUR " + r.error();
    };

    bool loaded = wait_until([&] {
        return page("return document.readyState === 'complete' && !!window.__TOLVARANIX__ && "
                    "document.getElementById('root') !== null && document.getElementById('root').childElementCount > 0;") ==
               "true";
    });
    check(loaded, "la page index.html ne s'est pas chargée: " + page("return [document.readyState, typeof window.__TOLVARANIX__, location.href, document.documentElement.outerHTML.length];"));
    auto window = app->window("main");
    check(window && window->title() == "Tolvaranix Host", "titre: " + (window ? window->title() : "?"));
    auto size = window ? window->inner_size() : platform::InnerSize{};
    check(size.width == 520 && size.height == 780, fmt::format("taille {}x{}", size.width, size.height));
    check(page("return location.href;") == R"("tolvaranix://localhost/index.html")", "adresse " + page("return location.href;"));

    // The key is pasted between single quotes in the script, so it must contain none. A rejection
    // with something other than an Error gets a prefix, which makes the exact comparisons below
    // fail.
    auto invoke = [&](const std::string& key) {
        return page("try { return {ok: await window.__TOLVARANIX__.invoke('" + key + "', {})}; } catch (e) {"
                    " return {err: e instanceof Error ? String(e) : 'non-erreur: ' + String(e), kind: e.kind}; }");
    };
    // The access check sees the address of the frame that called.
    check(nlohmann::json::parse(invoke("get_default_data_dir"), nullptr, false) ==
              nlohmann::json::parse(R"({"ok":{"local":true,"url":"tolvaranix://localhost/index.html"}})"),
          "commande permise: " + invoke("get_default_data_dir"));
    auto failed = [&](const std::string& key, std::string_view text, std::string_view kind) {
        // With exceptions off, unreadable text parses to a discarded value, which is unequal to
        // the expected object. The error text must match whole, so an Error printed with its usual
        // "Error: " prefix would fail.
        return nlohmann::json::parse(invoke(key), nullptr, false) == nlohmann::json{{"err", text}, {"kind", kind}};
    };
    // The dispatch given in the test below would answer "not found" for this key, so this text
    // shows that the refusal came before dispatch.
    check(failed("local_chat", "Command local_chat not allowed by ACL", "general"),
          "commande refusée: " + invoke("local_chat"));
    check(failed("check_ollama", "Command check_ollama not found", "general"), "commande inconnue: " + invoke("check_ollama"));
    // The error's kind crosses the window's transport beside its text.
    check(failed("delete_ollama_model", "Binaire Ollama introuvable", "not_found"),
          "genre de l'erreur: " + invoke("delete_ollama_model"));
    // That dispatch does not know this key either, so the answer comes from elsewhere. The version
    // is compared as written and has to change along with the one reported.
    check(invoke("plugin:app|version") == R"({"ok":"0.2.6"})", "version");

    // The promise is stored on window so that a later script can await it. Awaiting listen before
    // the emit keeps the event from being sent while nobody listens.
    check(page("window.__tlxEvent = new Promise((resolve) => { window.__tlxResolve = resolve; });"
               "await window.__TOLVARANIX__.listen('host-status', (e) => window.__tlxResolve(e.payload));"
               "return true;") == "true",
          "écoute de host-status");
    app->emit("host-status", R"({"relayConnected":true,"texte":"é \" </script>"})");
    // A settled promise gives its value again, so the message can read the payload a second time.
    check(nlohmann::json::parse(page("return await window.__tlxEvent;"), nullptr, false) ==
              nlohmann::json::parse(R"({"relayConnected":true,"texte":"é \" </script>"})"),
          "événement reçu: " + page("return await window.__tlxEvent;"));

    // The picture is taken once the page has painted with its fonts.
    page("await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
         "return true;");
    std::this_thread::sleep_for(300ms);
    // This has to come before the window is closed below, since save_window_shot skips hidden
    // windows.
    check(save_window_shot(shot_path()), "capture de la fenêtre");

    check(tray_menu(app) == std::vector<std::string>{"Afficher le host", "Masquer la fenêtre", "-", "Quitter"},
          "menu du tray");
    auto tray = app->tray_by_id(lib::kTrayId);
    // A display is not enough here: something must also host the tray icon, and it may take a
    // moment to do so.
    check(tray && wait_until([&] { return tray->shown(); }), "le tray n'est affiché par aucune zone de notification");
    check(tray_tooltip_shown(app) == "Tolvaranix Host", "infobulle initiale: " + tray_tooltip_shown(app));
    // The join makes sure the call has returned before the wait starts, and keeps the captured
    // reference valid.
    std::thread([&] { lib::set_tray_tooltip(*app, "Tolvaranix Host — relais connecté"); }).join();
    check(wait_until([&] { return tray_tooltip_shown(app) == "Tolvaranix Host — relais connecté"; }),
          "infobulle depuis un autre fil: " + tray_tooltip_shown(app));

    if (window) {
        window->close();
        check(wait_until([&] { return !window->is_visible(); }), "fermer ne cache pas la fenêtre");
        tray_menu(app, "Afficher le host");
        check(wait_until([&] { return window->is_visible(); }), "« Afficher le host » ne montre pas la fenêtre");
        // The promise set earlier is still there, so hiding and showing kept the same document; a
        // fresh one would give "undefined".
        check(page("return typeof window.__tlxEvent;") == R"("object")", "l'état de la page est perdu");
        tray_menu(app, "Masquer la fenêtre");
        check(wait_until([&] { return !window->is_visible(); }), "« Masquer la fenêtre » ne cache pas la fenêtre");
    }

    // A new document opens its own event stream; the old one's listeners
    // are gone with it. A line break between a payload's tokens is no
    // message boundary.
    page("window.__tlxOldDocument = true; setTimeout(() => location.reload(), 0); return true;");
    // The old document is also complete, so readyState alone would pass at once. The missing
    // marker proves the new document is in place. The reload was deferred by setTimeout so that
    // its script could answer first.
    check(wait_until([&] {
              return page("return document.readyState === 'complete' && !!window.__TOLVARANIX__ && "
                          "window.__tlxOldDocument === undefined;") == "true";
          }, 60s),
          "la page rechargée n'est pas revenue");
    check(page("window.__tlxEvents = [];"
               "await window.__TOLVARANIX__.listen('host-status', (e) => window.__tlxEvents.push(e.payload));"
               "return true;") == "true",
          "écoute après rechargement");
    app->emit("host-status", "{\"a\":\n1}");
    // In this raw string \n stays two characters, a JSON escape, whereas the payload above holds a
    // real line break.
    app->emit("host-status", R"({"b":"x\ny"})");
    check(wait_until([&] { return page("return window.__tlxEvents.length;") == "2"; }),
          "événements après rechargement: " + page("return window.__tlxEvents;"));
    check(nlohmann::json::parse(page("return window.__tlxEvents;"), nullptr, false) ==
              nlohmann::json::parse(R"([{"a":1},{"b":"x\ny"}])"),
          "événements après rechargement: " + page("return window.__tlxEvents;"));

    for (const auto& f : failures) fmt::print("ÉCHEC: {}\n", f);
    // The parent reads this output through the child's stdout, so it is flushed before the process
    // ends.
    std::fflush(stdout);
    if (!failures.empty()) return app->exit(3);
    fmt::print("PILOTE OK\n");
    std::fflush(stdout);
    // Comes last because it ends the application. The parent wants both exit code 0 and the line
    // printed above, so an early clean exit does not pass.
    tray_menu(app, "Quitter");
}

// Gives the share of pixels with some channel below 240 and stores the number of distinct colours
// in the second argument. (240,240,240) counts as white, (255,255,239) does not.
double non_white_share(GdkPixbuf* pixbuf, std::size_t& colours) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    std::set<std::uint32_t> seen;
    std::size_t other = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows may be padded, so the stride is used instead of w * n. With 3 channels and a
            // stride of 1560, pixel x=2, y=1 starts at byte 1566.
            const guchar* p = px + y * stride + x * n;
            seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
            if (p[0] < 240 || p[1] < 240 || p[2] < 240) ++other;
        }
    colours = seen.size();
    // An empty picture divides by 1 and gives 0.
    return double(other) / double(std::max(1, w * h));
}

TEST(HostWindow, PageBridgeTrayAndQuit) {
    if (!have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (!testing::in_child()) {
        // Removing the old picture keeps one from an earlier run from passing for this one.
        std::filesystem::create_directories(shot_path().parent_path());
        std::filesystem::remove(shot_path());
        auto run = testing::rerun_in_child({});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("PILOTE OK")) << run.output;

        GdkPixbuf* shot = gdk_pixbuf_new_from_file(shot_path().c_str(), nullptr);
        ASSERT_NE(shot, nullptr) << "pas de capture sous " << shot_path();
        EXPECT_EQ(gdk_pixbuf_get_width(shot), 520);
        EXPECT_EQ(gdk_pixbuf_get_height(shot), 780);
        std::size_t colours = 0;
        // At 520 by 780 there are 405600 pixels, so the bounds below ask for at least 406
        // non-white ones and fewer than 365040.
        double share = non_white_share(shot, colours);
        // The page draws its card and brand mark on white: neither blank nor one colour.
        EXPECT_GT(share, 0.001) << "capture toute blanche";
        EXPECT_LT(share, 0.9) << "capture sans fond blanc";
        EXPECT_GT(colours, 8u);
        g_object_unref(shot);
        return;
    }
    lib::StartupTasks tasks;
    tasks.init_tray_status = [](AppHandle app) { drive(app); };
    // Echoes the caller's origin so that drive can compare it, and rejects one key with a kind
    // other than general.
    lib::run(window_parts({.tasks = std::move(tasks), .dispatch = [](platform::Invocation call, platform::Responder r) {
        if (call.command == "delete_ollama_model")
            return r.reject(Error(ErrorKind::not_found, "Binaire Ollama introuvable"));
        if (call.command != "get_default_data_dir") return r.reject(platform::command_not_found(call.command));
        r.resolve(nlohmann::json{{"local", call.origin.local}, {"url", call.origin.url}});
    }}));
}

TEST(HostWindow, FailedContextEndsWith101WithoutWindow) {
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({});
        EXPECT_EQ(run.exit_code, 101) << run.output;
        EXPECT_THAT(run.output, HasSubstr("échec de test"));
        return;
    }
    lib::RunParts parts = window_parts({});
    parts.create_context = []() -> Result<platform::ShellContext> {
        auto context = app::create_app_context([]() -> Result<app::AppContext> { return fail("échec de test"); });
        // The error is handed on unchanged, so its text can reach the output the parent searches.
        // The line after it is reached only with a valid context.
        if (!context) return fail(context.error());
        return commands::shell_context_of(std::move(*context));
    };
    lib::run(std::move(parts));
}

TEST(HostWindow, NoDisplayEndsWith101AndSaysWhy) {
    if (!testing::in_child()) {
        // GTK can reach a display through X11 or Wayland, so both variables are overridden. This
        // case has no have_display test, as it needs none.
        auto run = testing::rerun_in_child({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(run.exit_code, 101) << run.output;
        EXPECT_THAT(run.output, HasSubstr("Impossible d'ouvrir l'affichage graphique"));
        return;
    }
    lib::run(window_parts({}));
}

}  // namespace
}  // namespace tolvaranix
