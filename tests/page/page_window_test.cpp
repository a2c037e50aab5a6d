// The page's addresses and its one outside connection, in the real window:
// the host hands the page its site, backend and registry with the bridge,
// the policy admits the registry's origin and no other, and the page looks
// the same under a dark desktop theme. Each window case runs in a child.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "lib/page_addresses.hpp"
#include "support/fake_http_server.hpp"
#include "support/proc_stat.hpp"
#include "support/rerun_in_child.hpp"

namespace tolvaranix {
namespace {

using ::testing::HasSubstr;
using platform::AppHandle;
using testing::page_text;
using namespace std::chrono_literals;

// A macro because GTEST_SKIP() has to return from the test body itself.
#define SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

std::filesystem::path shot(const std::string& name) {
    auto dir = std::filesystem::path(TLX_BINARY_DIR) / "test-tmp";
    // Does nothing when the folder is already there, so each picture may ask for it.
    std::filesystem::create_directories(dir);
    return dir / name;
}

using testing::driven;
using testing::Driver;
using testing::expect_driver_ok;

// A registry the page may read (with the header a cross-origin read needs)
// and a second loopback server on another port: another origin.
struct Servers {
    testing::FakeHttpServer registry;
    testing::FakeHttpServer other;
    // Atomic because the route's handler raises it while the test reads it from the driver.
    std::atomic<int> registry_hits{0};
    // Their threads end before the count they keep.
    ~Servers() {
        // Members are destroyed in reverse order, so registry_hits would go before the servers;
        // stopping both here means no handler can touch it by then.
        registry.stop();
        other.stop();
    }
    // The registry's handler captures this, and a copy's handler would still count into the
    // original. Declaring this constructor also removes the implicit default one, which is why
    // Servers() is written out.
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;
    Servers() {
        registry.route("GET", "/api/tags", [this](const testing::HttpRequest&) {
            ++registry_hits;
            auto reply = testing::HttpReply::json(R"({"models":[{"name":"llama3.2:latest"},{"name":"qwen2.5:7b"}]})");
            reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
            return reply;
        });
        // This server sends the same cross-origin header as the registry, so a refused read cannot
        // be put down to a missing header: it has to come from the page's policy.
        other.route("*", "/api/tags", [](const testing::HttpRequest&) {
            auto reply = testing::HttpReply::json(R"({"models":[]})");
            reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
            return reply;
        });
    }
};

// The allowed read comes first and leaves the hit count at 1; the refused reads must then leave
// that count and the other server's request list unchanged.
TEST(PageWindow, RegistryReadUnderThePolicyAndNoOtherOrigin) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child())
        return expect_driver_ok(testing::rerun_in_child({{"TOLVARANIX_SITE_URL", "https://site.exemple.test/"},
                                                         {"SUPABASE_URL", "https://api.exemple.test"},
                                                         {"VITE_SUPABASE_URL", std::nullopt}}));

    // The registry's port is known once the server is up in this process, so its address is set
    // below with setenv rather than passed by the parent. It has to be in place before lib::run()
    // starts the window.
    static Servers servers;
    ::setenv("TOLVARANIX_MODEL_REGISTRY_URL", servers.registry.url().c_str(), 1);
    auto run = driven([](Driver& d) {
        // Unreadable text becomes a discarded value, which differs from the expected object, so
        // the check fails with a message instead of an exception.
        const auto config = nlohmann::json::parse(d.page("return window.__TOLVARANIX__.config;"), nullptr, false);
        // The site was given to the child with a trailing slash and is expected here without it.
        d.check(config == nlohmann::json{{"siteUrl", "https://site.exemple.test"},
                                         {"backendUrl", "https://api.exemple.test"},
                                         {"modelRegistryUrl", servers.registry.url()}},
                "configuration de la page : " + config.dump());
        d.check(d.page("return Object.isFrozen(window.__TOLVARANIX__.config);") == "true", "configuration modifiable");

        // The catch turns a rejected fetch into a value, so the result holds either a status and
        // body or a refused entry, and the test can tell the two apart.
        const std::string fetch_js = R"JS(
            try {
              const r = await fetch(%URL% + '/api/tags', { headers: { Accept: 'application/json' } });
              return { status: r.status, body: await r.json() };
            } catch (e) { return { refused: String(e) }; })JS";
        auto fetch = [&](const std::string& url) {
            // Works on a copy, as the template is used for several addresses. The 5 is the length
            // of %URL%, and dump() supplies the quotes that make the address a JS string before
            // '/api/tags' is added.
            std::string body = fetch_js;
            body.replace(body.find("%URL%"), 5, nlohmann::json(url).dump());
            return nlohmann::json::parse(d.page(body), nullptr, false);
        };
        const auto ok = fetch(servers.registry.url());
        // The status is tested first: a refused result has no body, and operator[] on a const json
        // requires the key to exist.
        d.check(ok.value("status", 0) == 200 && ok["body"]["models"].size() == 2, "registre : " + ok.dump());
        d.check(servers.registry_hits == 1, fmt::format("requêtes au registre : {}", servers.registry_hits.load()));

        // An origin is scheme, host and port. The first address differs from the registry's by its
        // port; the second has the registry's port under the name localhost, so it could reach the
        // same server and still be another origin.
        for (const std::string& url : {servers.other.url(), std::string("http://localhost:") +
                                                                std::to_string(servers.registry.port())}) {
            const auto refused = fetch(url);
            d.check(refused.contains("refused"), "autre origine admise : " + url + " " + refused.dump());
        }
        // A read stopped by cross-origin rules alone would already have reached the server. An
        // empty list shows that the request was never sent.
        d.check(servers.other.requests().empty(), "l'autre serveur a reçu une requête");
        d.check(servers.registry_hits == 1, "localhost a atteint le registre");

        const auto screen = testing::check_screen(d.app(), ".brand-mark__text", "Tolvaranix", shot("page-window.png"));
        d.check(screen.ok(), "écran : " + screen.detail);
    });
    lib::run(testing::window_parts(std::move(run)));
}

// A window start, tray included, logs no GTK or GDK critical.
TEST(PageWindow, StartLogsNoCritical) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) {
        // The messages are looked for from the parent, in the child's whole output, so those
        // logged before the driver begins are covered too.
        const auto child = testing::rerun_in_child({});
        expect_driver_ok(child);
        // GLib writes the log domain before the level, as in Gtk-CRITICAL or Gdk-CRITICAL, so this
        // one piece of text matches either of them.
        EXPECT_THAT(child.output, ::testing::Not(HasSubstr("-CRITICAL"))) << child.output;
        return;
    }
    auto run = driven([](Driver& d) {
        const auto screen = testing::check_screen(d.app(), ".brand-mark__text", "Tolvaranix");
        d.check(screen.ok(), "écran : " + screen.detail);
        // Shows that the tray was really built; without it, a start that had no tray would also
        // log nothing about it.
        d.check(!testing::tray_menu(d.app()).empty(), "pas de menu du tray");
    });
    lib::run(testing::window_parts(std::move(run)));
}

// The page's confirm() and alert() show the program's own French dialog over
// the window, answered here by a click on its buttons.
TEST(PageWindow, ConfirmAndAlertShowTheProgramsOwnDialog) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    static testing::ConfirmSeam seam;
    auto run = driven([](Driver& d) {
        d.check(seam.install(d.app()), "pas de couture pour les dialogues");
        // Two answers are queued for three questions. The third confirm() finds none left and is
        // expected to give false, hence [true,false,false].
        seam.answer(true);
        seam.answer(false);
        // confirm() and alert() block the script, so this call returns after all four dialogs are
        // closed and shown() can then be read in full.
        const std::string answers = d.page(
            "const a = [confirm('Supprimer le modèle « mistral:7b » ?'), confirm('Délier ce PC ?'), confirm('Encore ?')];"
            "alert('Terminé'); return a;");
        d.check(answers == "[true,false,false]", "réponses : " + answers);
        const std::vector<std::string> question_buttons{"Annuler", "Confirmer"};
        const auto shown = seam.shown();
        const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
            {"Supprimer le modèle « mistral:7b » ?", question_buttons},
            {"Délier ce PC ?", question_buttons},
            {"Encore ?", question_buttons},
            {"Terminé", {"OK"}},
        };
        d.check(shown.size() == want.size(), fmt::format("{} dialogue(s) vu(s)", shown.size()));
        // Bounded by the shorter list, so a missing or extra dialog is reported by the count above
        // and not by reading past the end.
        for (std::size_t i = 0; i < std::min(shown.size(), want.size()); ++i) {
            d.check(shown[i].title == "Tolvaranix", "titre : " + shown[i].title);
            d.check(shown[i].message == want[i].first, "message : " + shown[i].message);
            d.check(shown[i].buttons == want[i].second,
                    fmt::format("boutons de « {} » : {}", shown[i].message, fmt::join(shown[i].buttons, ", ")));
        }
    });
    lib::run(testing::window_parts(std::move(run)));
}

// A confirm() left open for longer than the window waits on a silent page
// (every deletion asks one): the page waits on the user, so it is neither
// ended nor loaded again, and the answer given at last reaches it.
TEST(PageWindow, AConfirmLeftOpenKeepsThePageWaitingOnTheUser) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({}));
    auto run = driven([](Driver& d) {
        // Kept for comparison: the same process id after the long wait means that the page's
        // process was not ended and replaced.
        const pid_t web = testing::web_process();
        d.check(web > 0, "processus web introuvable");
        // Asked once this call has answered: the page's script waits on the dialog.
        const std::string started = d.page(
            "window.__kept = true;"
            "setTimeout(() => { window.__said = confirm('Supprimer ce lien ?'); }, 500); return true;");
        d.check(started == "true", "confirm() non lancé : " + started);
        const auto open_dialog = [] {
            // GTK is used from the main thread, so the search runs there and the driver waits for
            // its result. The list itself belongs to the caller and is freed; the windows in it do
            // not.
            return platform::call_on_main<bool>([] {
                       GList* tops = gtk_window_list_toplevels();
                       bool found = false;
                       for (GList* t = tops; t && !found; t = t->next)
                           found = std::string_view(gtk_widget_get_name(GTK_WIDGET(t->data))) ==
                                       platform::kScriptDialogName &&
                                   gtk_widget_get_visible(GTK_WIDGET(t->data));
                       g_list_free(tops);
                       return found;
                   })
                .value_or(false);
        };
        d.check(testing::wait_until(open_dialog, 30s), "le dialogue n'est pas apparu");
        // Ten looks of the window and more: six silent ones end a hung page.
        std::this_thread::sleep_for(25s);
        // While the dialog is open the script cannot answer d.page(), so these checks go through
        // the process id and GTK instead.
        d.check(testing::web_process() == web, "la page en attente de l'utilisateur a été arrêtée");
        d.check(open_dialog(), "le dialogue laissé ouvert a été fermé");
        const bool clicked = platform::call_on_main<bool>([] {
                                 GList* tops = gtk_window_list_toplevels();
                                 bool done = false;
                                 for (GList* t = tops; t && !done; t = t->next) {
                                     if (std::string_view(gtk_widget_get_name(GTK_WIDGET(t->data))) !=
                                         platform::kScriptDialogName)
                                         continue;
                                     // Sends the same response as the accept button. The loop ends
                                     // right after: the list holds no references, and answering
                                     // may destroy windows still named in it.
                                     gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_ACCEPT);
                                     done = true;
                                 }
                                 g_list_free(tops);
                                 return done;
                             }).value_or(false);
        d.check(clicked, "« Confirmer » introuvable");
        // Both marks are needed: __said shows that the answer reached the script, __kept that it
        // is still the page that asked.
        const bool answered = testing::wait_until(
            [&] { return d.page("return window.__said === true && window.__kept === true;") == "true"; }, 30s);
        d.check(answered, "réponse de la page : " + d.page("return [window.__said, window.__kept];"));
    });
    lib::run(testing::window_parts(std::move(run)));
}

// The page is light only: a dark desktop theme changes nothing of it.
TEST(PageWindow, DarkDesktopThemeKeepsTheLightPage) {
    SKIP_WITHOUT_DISPLAY();
    if (!testing::in_child()) return expect_driver_ok(testing::rerun_in_child({{"GTK_THEME", "Adwaita:dark"}}));
    auto run = driven([](Driver& d) {
        // Four values come back as one JSON array and are compared as text, so spacing and order
        // count.
        const std::string looks = d.page(
            "return [getComputedStyle(document.documentElement).backgroundColor,"
            " getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color,"
            " getComputedStyle(document.documentElement).colorScheme.includes('dark')];");
        // The J delimiter is needed because the text contains a closing parenthesis followed by a
        // quote, which would end a plain raw string.
        d.check(looks == R"J(["rgb(255, 255, 255)","rgb(255, 255, 255)","rgb(23, 23, 23)",false])J",
                "couleurs sous un thème sombre : " + looks);
        const auto screen = testing::check_screen(d.app(), ".brand-mark__text", "Tolvaranix", shot("page-window-dark.png"));
        d.check(screen.ok(), "écran : " + screen.detail);
        // Reads one pixel the window has really painted, which computed styles cannot show.
        // Without a window or a picture the result is "?", and the comparison below fails.
        const std::string corner = platform::call_on_main<std::string>([] {
                                       GtkWindow* w = testing::main_gtk_window();
                                       GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
                                       if (!gdk) return std::string("?");
                                       GdkPixbuf* px = gdk_pixbuf_get_from_window(gdk, 2, 2, 1, 1);
                                       if (!px) return std::string("?");
                                       const guchar* p = gdk_pixbuf_read_pixels(px);
                                       // p points into the pixbuf's own memory, so the text must
                                       // be built before the unref.
                                       std::string out = fmt::format("{},{},{}", p[0], p[1], p[2]);
                                       g_object_unref(px);
                                       return out;
                                   }).value_or("?");
        d.check(corner == "255,255,255", "coin de la fenêtre : " + corner);
    });
    lib::run(testing::window_parts(std::move(run)));
}

TEST(PageAddresses, OriginsAndPolicy) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://ollama.com", "https://ollama.com"},
        {"HTTPS://Ollama.COM/library?x=1", "https://ollama.com"},
        {"http://127.0.0.1:9911/", "http://127.0.0.1:9911"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"ftp://ollama.com", std::nullopt},
        {"https://", std::nullopt},
        {"https://a.com; script-src *", std::nullopt},
        {"https://a.com/;script-src", std::nullopt},
        {"https://user@a.com", std::nullopt},
        {"https://a.com:99999", std::nullopt},
        {"https://a.com:", std::nullopt},
        {"https://a.com 'unsafe-inline'", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    // Spaces and semicolons matter because the origin is pasted into a policy, where they separate
    // sources and directives. User names, an empty port and 99999, above the limit of 65535, are
    // refused as well.
    for (const auto& [url, want] : cases) EXPECT_EQ(lib::web_origin(url), want) << url;
    EXPECT_EQ(lib::page_policy("default-src 'none'; script-src 'self'", "http://127.0.0.1:5"),
              "default-src 'none'; script-src 'self'; connect-src http://127.0.0.1:5");
    // No registry means no connection at all, so 'none' is written out. An empty base policy, by
    // contrast, stays empty and gets no connect-src added.
    EXPECT_EQ(lib::page_policy("default-src 'none'", ""), "default-src 'none'; connect-src 'none'");
    EXPECT_EQ(lib::page_policy("", "http://127.0.0.1:5"), "");
}

TEST(PageAddresses, EnvironmentOverridesAreCheckedBeforeUse) {
    // No display check here, as no window is opened; the child is needed for its environment and
    // for the warning in its output.
    if (!testing::in_child()) {
        auto run = testing::rerun_in_child({{"TOLVARANIX_SITE_URL", "https://site.test/"},
                                            {"TOLVARANIX_MODEL_REGISTRY_URL", "https://x.test; connect-src *"},
                                            {"SUPABASE_URL", "https://api.test/"},
                                            {"VITE_SUPABASE_URL", std::nullopt}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("TOLVARANIX_MODEL_REGISTRY_URL ignorée")) << run.output;
        return;
    }
    const auto a = lib::page_addresses();
    EXPECT_EQ(a.site_url, "https://site.test");
    EXPECT_EQ(a.backend_url, "https://api.test");
    // The rejected override leaves the built-in default, reduced to its origin. The dereference
    // relies on that default being an address web_origin() accepts.
    EXPECT_EQ(a.model_registry_url, *lib::web_origin(lib::default_model_registry_url));
}

}  // namespace
}  // namespace tolvaranix
