// Typing in the real window, as GTK hands keys to the web view: a base name
// typed at 20 ms a key, with a real click on "Créer" right after the last
// key, is stored whole, every time. The window runs in a child whose HOME is
// a temp folder holding a pairing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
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
    if (call.command == "check_for_updates") return responder.reject("Vérification hors ligne (banc de test)");
    if (call.command == "start_background_services") return responder.resolve(nlohmann::json(nullptr));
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
