// Gestures in the real window, as GTK hands them to the web view: two real
// clicks 80 ms apart on "Projets" > "Créer", or Return held on it, make one
// project, on the program's own dispatcher and stores; and the page's confirmation dialog
// refuses on Enter and on Escape ("Annuler" is its default). Each window
// case runs in a child whose HOME is a temp folder holding a pairing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/page_driver.hpp"
#include "commands/window_driver.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix {
namespace safe_gestures_window {

using namespace std::chrono_literals;
using testing::Driver;
using testing::driven;
using testing::expect_driver_ok;

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// One key event of `keyval` on `window` (press or release), with the
// keyboard's own keycode, as the X server hands a held key's presses.
void key_event(GdkWindow* window, GdkEventType type, guint keyval) {
    GdkDisplay* display = gdk_window_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 keycode = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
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

// Presses (and, with `release`, lets go of) Return in the web view.
bool return_in_view(bool release) {
    return platform::call_on_main<bool>([release] {
               WebKitWebView* view = testing::main_web_view();
               GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
               GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
               if (!window) return false;
               gtk_widget_grab_focus(GTK_WIDGET(view));
               key_event(window, GDK_KEY_PRESS, GDK_KEY_Return);
               if (release) key_event(window, GDK_KEY_RELEASE, GDK_KEY_Return);
               return true;
           })
        .value_or(false);
}

bool open_projects(Driver& d) {
    if (!testing::wait_until([&] { return d.page("return !!document.querySelector('.dashboard-tabs');") == "true"; }, 60s))
        return false;
    const std::string opened = d.page(
        "const tab = [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Projets');"
        "if (!tab) return false; tab.click(); return true;");
    return opened == "true" &&
           testing::wait_until([&] { return d.page("return !!document.querySelector('.panel__empty');") == "true"; });
}

// The name typed as a person would: the field's own setter, then its input event.
std::string type_project_name(Driver& d, const std::string& name) {
    return d.page(
        "const field = document.querySelector('input[aria-label=\"Nouveau projet\"]');"
        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
        "set.call(field, " + quoted(name) + "); field.dispatchEvent(new Event('input', { bubbles: true }));"
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return field.value;");
}

constexpr const char* kShownNames =
    "return [...document.querySelectorAll('.context-base-item__title')].map((e) => e.textContent);";
constexpr const char* kStoredNames =
    "const list = await window.__TOLVARANIX__.invoke('list_projects', {}); return list.map((p) => p.name);";

void hold_return_on_create(Driver& d) {
    d.check(open_projects(d), "la liste vide des projets n'est pas là");
    d.check(type_project_name(d, "Tenu") == quoted("Tenu"), "champ non rempli");
    const std::string focused = d.page(
        "const b = [...document.querySelectorAll('.context-create-row button')].find((e) => e.textContent === 'Créer');"
        "b.focus(); return document.activeElement === b;");
    d.check(focused == "true", "le bouton Créer n'a pas le focus");
    d.check(return_in_view(false), "pas de vue pour la touche");
    d.check(testing::wait_until([&] { return d.page(kShownNames) == R"(["Tenu"])"; }), "le projet n'est pas affiché");
    // The held key's next presses, after the answer is shown, then its release.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(40ms);
        d.check(return_in_view(false), "pas de vue pour la touche");
    }
    d.check(return_in_view(true), "pas de vue pour la touche");
    std::this_thread::sleep_for(1500ms);
    d.check(d.page(kStoredNames) == R"(["Tenu"])", "projets enregistrés : " + d.page(kStoredNames));
}

void double_click_on_create(Driver& d) {
    d.check(open_projects(d), "la liste vide des projets n'est pas là");
    const std::string typed = type_project_name(d, "Compta");
    d.check(typed == quoted("Compta"), "champ : " + typed);
    const auto where = nlohmann::json::parse(
        d.page("const b = [...document.querySelectorAll('.context-create-row button')].find((e) => e.textContent === 'Créer');"
               "b.scrollIntoView({ block: 'center' });"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
               "const r = b.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];"),
        nullptr, false);
    d.check(where.is_array() && where.size() == 2, "bouton Créer introuvable : " + where.dump());
    if (!where.is_array() || where.size() != 2) return;
    const double x = where[0].get<double>();
    const double y = where[1].get<double>();
    const auto start = static_cast<guint32>(g_get_monotonic_time() / 1000);
    d.check(testing::click_in_view(x, y, start), "pas de vue pour le premier clic");
    std::this_thread::sleep_for(80ms);
    d.check(testing::click_in_view(x, y, start + 80), "pas de vue pour le second clic");

    d.check(testing::wait_until([&] { return d.page(kShownNames) != "[]"; }), "aucun projet affiché");
    // Time for a second creation and its list to come, were one started.
    std::this_thread::sleep_for(1500ms);
    d.check(d.page(kStoredNames) == R"(["Compta"])", "projets enregistrés : " + d.page(kStoredNames));
    d.check(d.page(kShownNames) == R"(["Compta"])", "projets affichés : " + d.page(kShownNames));
}

// Answers each script dialog, once shown, with the next key of `keys_` sent
// to it (Return, Escape) or, with none left, a click on "Confirmer"; keeps
// the label of each dialog's default button.
class KeySeam {
public:
    bool install() {
        return platform::call_on_main<bool>([this] {
                   hook_ = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &KeySeam::on_map, this, nullptr);
                   return hook_ != 0;
               })
            .value_or(false);
    }
    void press(guint keyval) {
        std::lock_guard lock(mutex_);
        keys_.push_back(keyval);
    }
    std::vector<std::string> defaults() const {
        std::lock_guard lock(mutex_);
        return defaults_;
    }

private:
    struct Answer {
        GtkWidget* dialog;
        guint keyval;  // 0: click "Confirmer"
    };

    static gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        if (!GTK_IS_MESSAGE_DIALOG(widget) || std::string_view(gtk_widget_get_name(widget)) != platform::kScriptDialogName)
            return TRUE;
        auto* self = static_cast<KeySeam*>(data);
        guint keyval = 0;
        {
            std::lock_guard lock(self->mutex_);
            GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(widget));
            const char* label = def && GTK_IS_BUTTON(def) ? gtk_button_get_label(GTK_BUTTON(def)) : nullptr;
            self->defaults_.emplace_back(label ? label : "(aucun)");
            if (!self->keys_.empty()) {
                keyval = self->keys_.front();
                self->keys_.erase(self->keys_.begin());
            }
        }
        // Answered once the map is over, as a person would.
        g_idle_add(
            [](gpointer d) -> gboolean {
                auto* answer = static_cast<Answer*>(d);
                if (answer->keyval == 0) {
                    GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(answer->dialog), GTK_RESPONSE_ACCEPT);
                    if (yes) gtk_button_clicked(GTK_BUTTON(yes));
                } else {
                    send_key(answer->dialog, answer->keyval);
                }
                g_object_unref(answer->dialog);
                delete answer;
                return G_SOURCE_REMOVE;
            },
            new Answer{GTK_WIDGET(g_object_ref(widget)), keyval});
        return TRUE;
    }

    // A key press and release on the dialog's window.
    static void send_key(GtkWidget* dialog, guint keyval) {
        GdkWindow* window = gtk_widget_get_window(dialog);
        if (!window) return;
        key_event(window, GDK_KEY_PRESS, keyval);
        key_event(window, GDK_KEY_RELEASE, keyval);
    }

    gulong hook_ = 0;
    mutable std::mutex mutex_;  // guards: keys_, defaults_
    std::vector<guint> keys_;
    std::vector<std::string> defaults_;
};

void confirm_keys(Driver& d) {
    static KeySeam seam;
    d.check(seam.install(), "pas de couture pour les dialogues");
    seam.press(GDK_KEY_Return);
    seam.press(GDK_KEY_Escape);
    const std::string answers = d.page(
        "return [confirm('Supprimer ce projet ? Les bases de contexte ne seront pas supprimées.'),"
        " confirm('Délier ce PC ?'), confirm('Supprimer ce lien ?')];");
    // Enter refuses, Escape refuses, a click on "Confirmer" accepts.
    d.check(answers == "[false,false,true]", "réponses : " + answers);
    const auto defaults = seam.defaults();
    d.check(defaults == std::vector<std::string>{"Annuler", "Annuler", "Annuler"},
            fmt::format("boutons par défaut : {}", fmt::join(defaults, ", ")));
}

#define SKIP_WITHOUT_DISPLAY() \
    if (!testing::have_display()) GTEST_SKIP() << "pas d'affichage (lancer sous scripts/test-env)"

TEST(SafeGesturesWindow, TwoRealClicksOnCreateMakeOneProject) {
    SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) {
        auto run = driven(double_click_on_create);
        run.dispatch = testing::dispatch_offline;
        lib::run(testing::window_parts(std::move(run)));
        return;
    }
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "gestes"));
}

TEST(SafeGesturesWindow, HeldReturnOnCreateMakesOneProject) {
    SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) {
        auto run = driven(hold_return_on_create);
        run.dispatch = testing::dispatch_offline;
        lib::run(testing::window_parts(std::move(run)));
        return;
    }
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "gestes"));
}

TEST(SafeGesturesWindow, ConfirmationRefusesOnEnterAndEscape) {
    SKIP_WITHOUT_DISPLAY();
    if (testing::in_child()) {
        lib::run(testing::window_parts(driven(confirm_keys)));
        return;
    }
    testing::TempDir home;
    expect_driver_ok(testing::rerun_paired(home, "gestes"));
}

}  // namespace safe_gestures_window
}  // namespace tolvaranix
