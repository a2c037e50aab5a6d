// The GTK tray and dialogs on a real display (scripts/test-env gives one, with
// a tray host): the menu as GTK holds it, the button path of a click, the
// tooltip set from another thread, the fallback on a display of its own with
// no tray host at all, and a file dialog answered through GTK.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/shell/gtk_dialogs.hpp"
#include "platform/shell/gtk_tray.hpp"
#include "platform/shell/main_thread.hpp"
#include "support/private_display.hpp"
#include "support/rerun_in_child.hpp"
#include "support/temp_dir.hpp"

namespace tolvaranix::platform {
namespace {

using namespace std::chrono_literals;

// The lambda runs once per process and its result is kept, so GTK is initialised by the first test
// that asks and later tests get the same answer. A missing or empty DISPLAY gives false without
// calling GTK at all, and the tests then skip.
bool gtk_ready() {
    static const bool ok = [] {
        const char* d = std::getenv("DISPLAY");
        return d && *d && gtk_init_check(nullptr, nullptr);
    }();
    // Outside the cached lambda, so it runs on each call that finds GTK ready, not just on the
    // first.
    if (ok) mark_main_thread();
    return ok;
}

// Runs the default main context until `done` holds or the deadline passes, and returns whether it
// held. With a `done` that stays false it is a plain timed pump, which some tests use to let GTK
// work for a fixed while.
template <class F>
bool pump_until(F done, std::chrono::milliseconds deadline = 5000ms) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // FALSE means the iteration does not block: it dispatches what is ready and returns, so
        // the deadline is looked at again after at most a short sleep once the queue is empty.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    // Asked once more after the loop, so a condition that came true in the last pass still counts
    // when the deadline has gone by.
    return done();
}

// The App the tray is built with. Its answers are inert, so what a test observes comes from the
// tray and the callbacks in its definition.
class NullApp final : public App {
public:
    const AppInfo& info() const override { return info_; }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    std::optional<Icon> default_window_icon() const override { return std::nullopt; }
    Status build_tray(TrayDefinition) override { return {}; }
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
    void emit(std::string_view, std::string) override {}
    void notify(Notification) override {}
    // It must return a reference and there is no object to give, so a tray that reached for the
    // dialogs would stop the test at once.
    FileDialogs& dialogs() override { std::abort(); }
    Status open_url(std::string_view) override { return {}; }
    void exit(int) override {}

private:
    AppInfo info_;
};

// 4 by 4 pixels at four bytes each, 64 bytes. It lives at namespace scope and so outlasts each
// Icon built from it.
const std::uint8_t kPixels[4 * 4 * 4] = {};

// The two callbacks hold references to the caller's vectors, so these must outlive the tray. The
// tests declare them before it, and they are therefore destroyed after it.
TrayDefinition definition(std::vector<std::string>& menu_ids, std::vector<TrayIconEvent>& icon_events) {
    TrayDefinition s;
    s.id = "tolvaranix-host-tray";
    s.icon = Icon{4, 4, kPixels};
    s.tooltip = "Tolvaranix Host";
    // Left clicks are left to on_icon, whose events the button checks count.
    s.menu_on_left_click = false;
    s.menu = {MenuEntry::item("tray_show", "Afficher le host"), MenuEntry::item("tray_hide", "Masquer la fenêtre"),
              MenuEntry::make_separator(), MenuEntry::item("tray_quit", "Quitter")};
    s.on_menu = [&menu_ids](App&, std::string_view id) { menu_ids.emplace_back(id); };
    s.on_icon = [&icon_events](App&, const TrayIconEvent& e) { icon_events.push_back(e); };
    return s;
}

TEST(GtkTray, MenuClicksAndTooltip) {
    if (!gtk_ready()) GTEST_SKIP() << "pas d'affichage";
    NullApp app;
    std::vector<std::string> menu_ids;
    std::vector<TrayIconEvent> icon_events;
    auto tray = GtkTray::create(app, definition(menu_ids, icon_events), TrayTimings{std::chrono::milliseconds(60000)});
    ASSERT_TRUE(tray) << tray.error();

    std::vector<std::string> labels;
    // The list itself is the caller's to free, but the items in it still belong to the menu; hence
    // g_list_free below and no release of the widgets.
    GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* item = GTK_WIDGET(c->data);
        labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
        // Activating an item runs its handlers before returning, so menu_ids is complete after the
        // loop without pumping. The separator is passed over, which leaves three ids for four
        // labels.
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item)) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
    g_list_free(children);
    EXPECT_EQ(labels, (std::vector<std::string>{"Afficher le host", "Masquer la fenêtre", "-", "Quitter"}));
    EXPECT_EQ(menu_ids, (std::vector<std::string>{"tray_show", "tray_hide", "tray_quit"}));

    // A left press then release, as GTK hands them to the status icon.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        // gdk_event_new zeroes the event, so the type and button 1 are all that the handler gets
        // to go by.
        GdkEvent* event = gdk_event_new(type);
        event->button.button = 1;
        gboolean handled = FALSE;
        // The last argument receives the signal's boolean return value. Handlers run inside the
        // emission, so icon_events already has its entry when this returns, and TRUE means that a
        // handler claimed the click.
        g_signal_emit_by_name((*tray)->status_icon(),
                              type == GDK_BUTTON_PRESS ? "button-press-event" : "button-release-event", event, &handled);
        EXPECT_TRUE(handled);
        gdk_event_free(event);
    }
    ASSERT_EQ(icon_events.size(), 2u);
    EXPECT_EQ(icon_events[0].state, ButtonState::down);
    EXPECT_EQ(icon_events[1].state, ButtonState::up);
    EXPECT_EQ(icon_events[1].button, MouseButton::left);

    // Joined at once, so the text has been set when the next line reads it. tooltip() must give it
    // back before the main loop has run again, while GTK's own copy may follow later, which is why
    // that check pumps.
    std::thread([&] { (*tray)->set_tooltip("Tolvaranix Host — relais connecté"); }).join();
    EXPECT_EQ((*tray)->tooltip(), "Tolvaranix Host — relais connecté");
    // GtkStatusIcon is deprecated in GTK 3, so direct calls on it are wrapped to keep the build
    // free of those warnings.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto shown_tip = [&] {
        // GTK returns a new string, or null when no tooltip is set. It is copied before being
        // freed, and null reads as empty.
        gchar* t = gtk_status_icon_get_tooltip_text((*tray)->status_icon());
        std::string s = t ? t : "";
        g_free(t);
        return s;
    };
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_TRUE(pump_until([&] { return shown_tip() == "Tolvaranix Host — relais connecté"; })) << shown_tip();

    // With the tray host of the test session, the icon ends up shown.
    EXPECT_TRUE(pump_until([&] { return (*tray)->shown(); })) << "aucune zone de notification n'a pris l'icône";
    EXPECT_EQ((*tray)->backend(), TrayBackend::status_icon);
}

// Runs in two processes. The parent starts a private display and reruns this test in a child with
// DISPLAY pointing there; the child skips the first block and does the real checks. A new process
// is needed because GTK takes its display at initialisation and gtk_ready keeps that first
// outcome.
TEST(GtkTray, WithoutAnyTrayHostTheIndicatorFallsBackOnTheStatusIcon) {
    if (!testing::in_child()) {
        if (!gtk_ready()) GTEST_SKIP() << "pas d'affichage";
        auto display = testing::PrivateDisplay::start();
        if (!display) GTEST_SKIP() << "Xvfb introuvable";
        // `display` stays in scope until the child has finished. The child's failures show up here
        // as a non-zero exit code, with its output as the message.
        const auto run = testing::rerun_in_child({{"DISPLAY", display->name()}});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return;
    }
    // No XEmbed tray on this display, and no indicator host on the bus.
    ASSERT_TRUE(gtk_ready());
    NullApp app;
    std::vector<std::string> menu_ids;
    std::vector<TrayIconEvent> icon_events;
    auto tray = GtkTray::create(app, definition(menu_ids, icon_events), TrayTimings{std::chrono::milliseconds(50)});
    ASSERT_TRUE(tray) << tray.error();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    EXPECT_TRUE(pump_until(
        [&] {
            // Both must hold together: backend() goes on reporting the indicator after the
            // fallback, so the visible status icon is what tells that it happened.
            return (*tray)->backend() == TrayBackend::indicator && gtk_status_icon_get_visible((*tray)->status_icon());
        },
        60s))
        << "l'indicateur n'est pas revenu à l'icône de statut";
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_FALSE((*tray)->shown());
    // The icon is ours again: its clicks reach the tray.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = 1;
    gboolean handled = FALSE;
    g_signal_emit_by_name((*tray)->status_icon(), "button-press-event", event, &handled);
    gdk_event_free(event);
    EXPECT_TRUE(handled);
    EXPECT_EQ(icon_events.size(), 1u);
    // The indicator's later timers run, then the tray goes.
    pump_until([] { return false; }, 2s);
    // Lets go of the tray through the pointer held in the Result, while the app and the vectors
    // are still alive. The pumping after it gives any source left behind the chance to run inside
    // this test.
    tray->reset();
    pump_until([] { return false; }, 500ms);
}

// The indicator is chosen for one combination only, first argument false and second true. With
// both false the answer is still the status icon, so there is a backend in each case.
TEST(GtkTray, BackendChoice) {
    EXPECT_EQ(choose_tray_backend(true, true), TrayBackend::status_icon);
    EXPECT_EQ(choose_tray_backend(true, false), TrayBackend::status_icon);
    EXPECT_EQ(choose_tray_backend(false, true), TrayBackend::indicator);
    EXPECT_EQ(choose_tray_backend(false, false), TrayBackend::status_icon);
}

// The definition already has a "tray_quit" entry. The added one differs in its label, so the
// refusal rests on the id alone.
TEST(GtkTray, DuplicateMenuIdsAreRefused) {
    if (!gtk_ready()) GTEST_SKIP() << "pas d'affichage";
    NullApp app;
    std::vector<std::string> ids;
    std::vector<TrayIconEvent> events;
    TrayDefinition s = definition(ids, events);
    s.menu.push_back(MenuEntry::item("tray_quit", "Quitter encore"));
    EXPECT_FALSE(GtkTray::create(app, std::move(s)));
}

// The dialog GTK shows when no portal is there: found among the toplevels.
GtkFileChooser* open_chooser() {
    // Hidden dialogs are passed over, so one that was answered and hidden is not taken for the
    // next. If several were visible, the last in the list would win.
    GtkFileChooser* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)))
            found = GTK_FILE_CHOOSER(t->data);
    g_list_free(tops);
    return found;
}

TEST(GtkFileDialogs, AnswersThePathChosenInGtkAndNothingOnCancel) {
    if (!gtk_ready()) GTEST_SKIP() << "pas d'affichage";
    testing::TempDir dir;
    testing::write_text(dir / "notes.md", "x");
    // The callback supplies the parent window; null here, as the test has no window of its own.
    GtkFileDialogs dialogs([]() -> GtkWindow* { return nullptr; });

    // Three levels to tell apart: no value means the callback has not run, a failed Result means
    // an error, and an empty list inside a good Result means that the user cancelled.
    std::optional<Result<std::vector<std::string>>> got;
    FileDialogRequest open;
    open.default_path = std::filesystem::absolute(dir.path()).string();
    open.filters = {{"Markdown", {"md"}}};
    dialogs.show(open, [&](Result<std::vector<std::string>> r) { got = std::move(r); });
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }));
    GtkFileChooser* chooser = open_chooser();
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_select_filename(chooser, std::filesystem::absolute(dir / "notes.md").c_str());
    // The chooser loads its folder asynchronously, so the selection is not there right after the
    // call. Accepting before a filename is reported would answer without the chosen file.
    ASSERT_TRUE(pump_until([&] {
        gchar* f = gtk_file_chooser_get_filename(chooser);
        bool ok = f != nullptr;
        g_free(f);
        return ok;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, (std::vector<std::string>{std::filesystem::absolute(dir / "notes.md").string()}));

    // Emptied so that the second wait cannot be satisfied by the first dialog's answer.
    got.reset();
    FileDialogRequest save;
    save.mode = FileDialogRequest::Mode::save;
    // In save mode the last part of the path, "export.zip", is expected in the name field. The
    // file does not exist, and need not.
    save.default_path = (dir / "export.zip").string();
    dialogs.show(save, [&](Result<std::vector<std::string>> r) { got = std::move(r); });
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }));
    chooser = open_chooser();
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "export.zip");
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    // Cancelling is a success with no paths, not an error.
    ASSERT_TRUE(*got);
    EXPECT_TRUE((*got)->empty());
}

// The first file chooser widget below `widget`.
GtkWidget* chooser_widget_in(GtkWidget* widget) {
    // Depth first, ending at the first match. The dialog is only a frame around this widget, and
    // the widget is what carries the "location-popup" signal used below.
    if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = chooser_widget_in(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

TEST(GtkFileDialogs, AFolderChooserOpensOnTheHomeFolderAndTakesATypedPath) {
    if (!gtk_ready()) GTEST_SKIP() << "pas d'affichage";
    testing::TempDir dir;
    const std::string typed = std::filesystem::absolute(dir.path()).string();
    // The folder to be typed has to exist, as the chooser is asked to select a folder and not to
    // name a new one.
    std::filesystem::create_directories(dir / "projet");
    GtkFileDialogs dialogs([]() -> GtkWindow* { return nullptr; });

    std::optional<Result<std::vector<std::string>>> got;
    FileDialogRequest folder;
    folder.directory = true;
    folder.title = "Choisir un dossier";
    dialogs.show(folder, [&](Result<std::vector<std::string>> r) { got = std::move(r); });
    ASSERT_TRUE(pump_until([] { return open_chooser() != nullptr; }));
    GtkFileChooser* chooser = open_chooser();
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // The home folder, not "Recent" (where the chooser has no folder).
    std::string current;
    // The result is ignored on purpose: on a timeout `current` stays empty and the comparison
    // below reports it.
    pump_until([&] {
        gchar* f = gtk_file_chooser_get_current_folder(chooser);
        current = f ? f : "";
        g_free(f);
        return !current.empty();
    });
    EXPECT_EQ(current, g_get_home_dir());

    // A path typed into the location field, as Ctrl+L then typing does.
    GtkWidget* widget = chooser_widget_in(GTK_WIDGET(chooser));
    ASSERT_NE(widget, nullptr);
    const std::string project = typed + "/projet";
    // This is GTK's keybinding signal for the location field; its string argument becomes the
    // field's starting text. The pump after it gives the chooser time to take the text in.
    g_signal_emit_by_name(widget, "location-popup", project.c_str());
    pump_until([] { return false; }, 300ms);
    GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(open));
    // Clicked like a user would, not answered with gtk_dialog_response, which would go through
    // even if the button were greyed out.
    gtk_button_clicked(GTK_BUTTON(open));
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, std::vector<std::string>{project});
}

}  // namespace
}  // namespace tolvaranix::platform
