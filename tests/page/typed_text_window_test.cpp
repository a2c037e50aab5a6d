// Typing in the real window, as GTK hands keys to the web view: a base name
// typed at 20 ms a key, with a real click on "Créer" right after the last
// key, is stored whole, every time; so are the pairing step's code and PC
// name, with the click on "Lier ce PC", as the cloud backend receives them.
// The window runs in a child whose HOME is a temp folder of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/fake_backend/fake_relay_backend.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace typed_text_window {

using namespace std::chrono_literals;
using testing::Driver;
using testing::driven;
using testing::expect_driver_ok;

constexpr int kTries = 20;
constexpr auto kKeyGap = 20ms;

void dispatch(platform::Invocation call, platform::Responder responder) {
    if (testing::answered_offline(call, responder)) return;
    // No model server here: the base is made without its embedding model.
    if (call.command == "ensure_embedding_model") return responder.resolve(nlohmann::json(nullptr));
    commands::dispatch_command(std::move(call), std::move(responder));
}

// One key of `keyval` pressed and let go in the window, with the keyboard's
// own keycode, as the X server hands a typed key.
void type_key(GdkWindow* window, guint keyval) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 keycode = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
        event->key.keyval = keyval;
        event->key.hardware_keycode = keycode;
        if (keyboard) gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// Types `text` (ASCII) into the web view, one key every kKeyGap.
bool type_in_view(const std::string& text) {
    for (char c : text) {
        const bool sent = platform::call_on_main<bool>([c] {
                              WebKitWebView* view = testing::main_web_view();
                              GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
                              GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
                              if (!window) return false;
                              type_key(window, gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
                              return true;
                          })
                              .value_or(false);
        if (!sent) return false;
        std::this_thread::sleep_for(kKeyGap);
    }
    return true;
}

constexpr const char* kStoredNames =
    "const list = await window.__TOLVARANIX__.invoke('list_knowledge_bases', {}); return list.map((b) => b.name);";

// The host keeps a bounded number of bases: each try's base goes after it.
constexpr const char* kDeleteBases =
    "for (const b of await window.__TOLVARANIX__.invoke('list_knowledge_bases', {}))"
    "  await window.__TOLVARANIX__.invoke('delete_knowledge_base', { id: b.id });"
    "return true;";

// The point of "Créer" in the view, or null.
constexpr const char* kCreatePoint =
    "const b = [...document.querySelectorAll('.context-create button')].find((e) => e.textContent === 'Créer');"
    "if (!b) return null; b.scrollIntoView({ block: 'center' });"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];";

// The name field emptied and focused, the view's "Créer" free again.
constexpr const char* kFieldReady =
    "const field = document.querySelector('input[aria-label=\"Nom de la base (ex. Mon projet)\"]');"
    "const b = [...document.querySelectorAll('.context-create button')].find((e) => e.textContent === 'Créer');"
    "if (!field || !b || b.disabled || field.value !== '') return false;"
    "field.focus(); return document.activeElement === field;";

bool open_context(Driver& d) {
    if (!testing::wait_until([&] { return d.page("return !!document.querySelector('.dashboard-tabs');") == "true"; }, 60s))
        return false;
    const std::string opened = d.page(
        "const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Contexte');"
        "if (!tab) return false; tab.click(); return true;");
    return opened == "true" && testing::wait_until([&] { return d.page(kFieldReady) == "true"; }, 60s);
}

void type_then_create(Driver& d) {
    d.check(open_context(d), "le champ du nom de la base n'est pas là");
    int whole = 0;
    for (int i = 0; i < kTries; ++i) {
        const std::string name = fmt::format("FacturationABCDEFGH{}", static_cast<char>('a' + i));
        d.check(testing::wait_until([&] { return d.page(kFieldReady) == "true"; }, 60s),
                fmt::format("essai {} : le champ n'est pas prêt", i + 1));
        const auto where = nlohmann::json::parse(d.page(kCreatePoint), nullptr, false);
        if (!where.is_array() || where.size() != 2) {
            d.check(false, "bouton Créer introuvable : " + where.dump());
            return;
        }
        // Focus back in the view for the keys; the point was read before them.
        platform::call_on_main<bool>([] {
            WebKitWebView* view = testing::main_web_view();
            if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
            return view != nullptr;
        });
        d.check(type_in_view(name), "pas de vue pour les touches");
        d.check(testing::click_in_view(where[0].get<double>(), where[1].get<double>(),
                                        static_cast<guint32>(g_get_monotonic_time() / 1000)), "pas de vue pour le clic");

        d.check(testing::wait_until(
                    [&] {
                        const auto names = nlohmann::json::parse(d.page(kStoredNames), nullptr, false);
                        return names.is_array() && !names.empty();
                    }),
                fmt::format("essai {} : aucune base créée", i + 1));
        const auto names = nlohmann::json::parse(d.page(kStoredNames), nullptr, false);
        bool found = false;
        if (names.is_array())
            for (const auto& n : names) found = found || (n.is_string() && n.get<std::string>() == name);
        if (found) ++whole;
        else d.check(false, fmt::format("essai {} : tapé {}, bases enregistrées {}", i + 1, name, names.dump()));
        // Late letters would land in the emptied field: cleared for the next try.
        d.page("const field = document.querySelector('input[aria-label=\"Nom de la base (ex. Mon projet)\"]');"
               "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
               "if (field.value !== '') { set.call(field, ''); field.dispatchEvent(new Event('input', { bubbles: true })); }"
               "return true;");
        d.check(d.page(kDeleteBases) == "true", "bases non supprimées");
    }
    d.check(whole == kTries, fmt::format("{} noms entiers sur {}", whole, kTries));
}

// ---- the pairing step ----

// Try i's PC name and code as typed (the code in lower case: the field turns
// it to upper case as it comes), and the code the backend is to receive.
std::string pc_name(int i) { return fmt::format("Poste atelier {}", static_cast<char>('A' + i)); }
std::string typed_code(int i) { return fmt::format("wxyz-{}", 1000 + i); }
std::string sent_code(int i) { return fmt::format("WXYZ-{}", 1000 + i); }

// complete_pairing calls that reached the host: each try waits for its own.
std::atomic<int> pairings_asked{0};

// The models step's preparation finds a running server with the default
// model; the pairing itself goes to the real command and the fake backend.
void pairing_dispatch(platform::Invocation call, platform::Responder responder) {
    const std::string& c = call.command;
    if (testing::answered_offline(call, responder)) return;
    if (c == "ensure_ollama_running" || c == "pull_models") return responder.resolve(nlohmann::json(nullptr));
    if (c == "check_ollama")
        return responder.resolve({{"installed", true}, {"running", true}, {"models", {"llama3.2:3b"}}});
    if (c == "complete_pairing") ++pairings_asked;
    commands::dispatch_command(std::move(call), std::move(responder));
}

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

bool wait_js(Driver& d, const std::string& condition) {
    return testing::wait_until([&] { return d.page("return !!(" + condition + ");") == "true"; }, 60s);
}

bool press(Driver& d, const std::string& label) {
    return d.page("const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === " +
                  quoted(label) + "); if (!b || b.disabled) return false; b.click(); return true;") == "true";
}

bool at_step(Driver& d, const std::string& title) {
    return wait_js(d, "document.querySelector('main.app h1')?.textContent === " + quoted(title));
}

// The field's text replaced by a script, as a paste would (no keys).
std::string set_field(const std::string& id, const std::string& text) {
    return "const f = document.getElementById(" + quoted(id) + ");"
           "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
           "set.call(f, " + quoted(text) + "); f.dispatchEvent(new Event('input', { bubbles: true })); return true;";
}

std::string field_value(const std::string& id) {
    return "document.getElementById(" + quoted(id) + ")?.value";
}

// The page's focus in the field, then the window's in the view for the keys.
bool focus_field(Driver& d, const std::string& id) {
    const bool focused = d.page("const f = document.getElementById(" + quoted(id) +
                                "); if (!f) return false; f.focus(); return document.activeElement === f;") == "true";
    platform::call_on_main<bool>([] {
        WebKitWebView* view = testing::main_web_view();
        if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
        return view != nullptr;
    });
    return focused;
}

constexpr const char* kLinkPoint =
    "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Lier ce PC');"
    "if (!b) return null; b.scrollIntoView({ block: 'center' });"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];";

constexpr const char* kLinkFree =
    "[...document.querySelectorAll('button')].some((e) => e.textContent.trim() === 'Lier ce PC' && !e.disabled)";

constexpr const char* kSlowKeys =
    "window.addEventListener('keydown', () => { const end = performance.now() + 40; while (performance.now() < end); }, true);"
    "return true;";

void pair_by_typing(Driver& d) {
    d.check(at_step(d, "Bienvenue"), "accueil");
    d.check(press(d, "Commencer"), "Commencer");
    d.check(at_step(d, "Dossier de données"), "étape du dossier");
    d.check(wait_js(d, "document.querySelectorAll('.storage-layout li').length === 4"), "aperçu du dossier");
    d.check(press(d, "Continuer"), "Continuer");
    d.check(at_step(d, "Choisir vos modèles"), "étape des modèles");
    d.check(wait_js(d, "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Installer et télécharger' && !b.disabled)"),
            "Installer et télécharger libre");
    d.check(press(d, "Installer et télécharger"), "Installer et télécharger");
    d.check(at_step(d, "Lier votre compte"), "étape de liaison");
    // A page slowed as a loaded machine slows it: each key costs it 40 ms,
    // so keys typed at 20 ms wait in the engine, and the click overtakes them.
    d.check(d.page(kSlowKeys) == "true", "page non ralentie");

    for (int i = 0; i < kTries; ++i) {
        d.page(set_field("pairing-name", ""));
        d.page(set_field("pairing-code", ""));
        const auto where = nlohmann::json::parse(d.page(kLinkPoint), nullptr, false);
        if (!where.is_array() || where.size() != 2) {
            d.check(false, "bouton Lier ce PC introuvable : " + where.dump());
            return;
        }
        // Half the tries end on the name, half on the code: the click
        // comes right after the last key of either.
        struct Typed {
            std::string id, keys, shown;
        };
        const Typed name{"pairing-name", pc_name(i), pc_name(i)};
        const Typed code{"pairing-code", typed_code(i), sent_code(i)};
        const Typed first = i % 2 == 0 ? name : code;
        const Typed last = i % 2 == 0 ? code : name;
        d.check(focus_field(d, first.id), fmt::format("essai {} : pas de focus dans {}", i + 1, first.id));
        d.check(type_in_view(first.keys), "pas de vue pour les touches");
        d.check(wait_js(d, field_value(first.id) + " === " + quoted(first.shown)),
                fmt::format("essai {} : {} montre {}", i + 1, first.id, d.page("return " + field_value(first.id) + ";")));
        d.check(focus_field(d, last.id), fmt::format("essai {} : pas de focus dans {}", i + 1, last.id));
        d.check(type_in_view(last.keys), "pas de vue pour les touches");
        d.check(testing::click_in_view(where[0].get<double>(), where[1].get<double>(),
                                        static_cast<guint32>(g_get_monotonic_time() / 1000)),
                "pas de vue pour le clic");
        // The backend refuses every code: the step stays, the button free again.
        d.check(testing::wait_until([&] { return pairings_asked.load() == i + 1; }, 60s),
                fmt::format("essai {} : {} demande(s) de pairing", i + 1, pairings_asked.load()));
        d.check(wait_js(d, kLinkFree), fmt::format("essai {} : Lier ce PC reste occupé", i + 1));
    }
}

TEST(TypedTextWindow, PairingCodeAndNameTypedAt20MsAKeyThenClickedAreSentWhole) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (testing::in_child()) {
        auto run = driven(pair_by_typing);
        run.dispatch = pairing_dispatch;
        lib::run(testing::window_parts(std::move(run)));
        return;
    }
    testing::FakeRelayBackend backend;
    backend.set_default_reply(testing::kPairingPath,
                              {.status = 400, .body = "Code de pairing expiré ou inconnu", .content_type = "text/plain"});
    testing::TempDir home;
    expect_driver_ok(testing::rerun_on_own_host(home, {{"SUPABASE_URL", backend.url()}}));

    std::vector<std::string> faults;
    const auto asked = backend.requests(testing::kPairingPath);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto body = nlohmann::json::parse(asked[i].body, nullptr, false);
        const int n = static_cast<int>(i);
        const std::string code = body.is_object() ? body.value("code", "?") : "?";
        const std::string name = body.is_object() ? body.value("name", "?") : "?";
        if (code != sent_code(n) || name != pc_name(n))
            faults.push_back(fmt::format("essai {} : tapé {} / {}, reçu {} / {}", n + 1, sent_code(n), pc_name(n), code, name));
    }
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kTries));
    EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(TypedTextWindow, BaseNameTypedAt20MsAKeyThenClickedIsStoredWhole) {
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)";
    if (testing::in_child()) {
        auto run = driven(type_then_create);
        run.dispatch = dispatch;
        lib::run(testing::window_parts(std::move(run)));
        return;
    }
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "frappe"));
}

}  // namespace typed_text_window
}  // namespace tolvaranix
