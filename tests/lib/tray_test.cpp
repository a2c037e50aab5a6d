/*
 * Checks the tray icon and the main window's close handler against a fake app. build_tray hands
 * the app a definition holding the menu and two callbacks, and the tests call those callbacks
 * directly, then compare the calls recorded by the window and the exit codes recorded by the app.
 * The order within build_tray matters when it fails: without an icon, neither the tray nor the
 * close handler may be left behind.
 */
#include "lib/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/fake_shell.hpp"

namespace tolvaranix::lib {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEvent;
using testing::FakeApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT and not ASSERT because the fatal macros return without a value, which a function
// returning an app cannot do.
std::shared_ptr<FakeApp> built() {
    auto app = std::make_shared<FakeApp>();
    EXPECT_TRUE(build_tray(*app).has_value());
    return app;
}

TEST(Tray, BuildsTheMenuTooltipAndCloseHandler) {
    auto app = built();
    ASSERT_TRUE(app->tray);
    const auto& definition = app->tray->definition;
    EXPECT_EQ(definition.id, "tolvaranix-host-tray");
    EXPECT_EQ(definition.tooltip, "Tolvaranix Host");
    // The left button is kept for showing the window, so it must not open the menu as well.
    EXPECT_FALSE(definition.menu_on_left_click);
    ASSERT_EQ(definition.menu.size(), 4u);
    EXPECT_EQ(definition.menu[0].id, "tray_show");
    EXPECT_EQ(definition.menu[0].label, "Afficher le host");
    EXPECT_EQ(definition.menu[1].id, "tray_hide");
    EXPECT_EQ(definition.menu[1].label, "Masquer la fenêtre");
    EXPECT_TRUE(definition.menu[2].separator);
    EXPECT_EQ(definition.menu[3].id, "tray_quit");
    EXPECT_EQ(definition.menu[3].label, "Quitter");
    for (const auto& e : definition.menu) EXPECT_TRUE(e.enabled);
    // Exactly one handler: a second would answer each close request twice.
    EXPECT_EQ(app->main->handlers.size(), 1u);
}

TEST(Tray, WithoutAWindowIconTheTrayIsNotBuilt) {
    FakeApp app;
    app.icon.reset();
    auto r = build_tray(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "icone tray introuvable");
    EXPECT_FALSE(app.tray);
    // The window exists here, so an empty list means the handler was not attached before the
    // missing icon was noticed.
    EXPECT_TRUE(app.main->handlers.empty());
}

// The icon is present, so the failure comes from the shell itself, and its text must arrive
// unchanged.
TEST(Tray, ABuildErrorOfTheShellIsReturned) {
    FakeApp app;
    app.tray_error = "zone de notification en panne";
    EXPECT_EQ(build_tray(app).error(), "zone de notification en panne");
}

TEST(Tray, WithoutMainWindowOnlyTheHandlerIsSkipped) {
    FakeApp app;
    app.main.reset();
    EXPECT_TRUE(build_tray(app).has_value());
    EXPECT_TRUE(app.tray);
    show_main_window(app);  // no window: nothing to do, nothing fails
    hide_main_window(app);
}

// Ids are compared exactly: a different case, a trailing space or an empty id does nothing at all.
// Only tray_quit asks for an exit, with code 0, and it leaves the window alone.
TEST(Tray, MenuItems) {
    struct Case {
        const char* id;
        std::vector<std::string> window_calls;
        std::vector<int> exits;
    } cases[] = {
        {"tray_show", {"show", "unminimize", "focus"}, {}},
        {"tray_hide", {"hide"}, {}},
        {"tray_quit", {}, {0}},
        {"TRAY_QUIT", {}, {}},
        {"tray_quit ", {}, {}},
        {"autre", {}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh app for each case, since the recorded calls and exit codes would otherwise add
        // up from one case to the next.
        auto app = built();
        app->tray->definition.on_menu(*app, c.id);
        EXPECT_EQ(app->main->calls(), c.window_calls) << c.id;
        EXPECT_EQ(app->exit_codes, c.exits) << c.id;
    }
}

// One click sends a press and then a release. Acting on the release alone shows the window once
// per click, and the other event kinds are ignored even when they carry the left button.
TEST(Tray, OnlyALeftButtonReleaseShowsTheWindow) {
    using K = TrayIconEvent::Kind;
    struct Case {
        TrayIconEvent event;
        bool shows;
    } cases[] = {
        {{K::click, MouseButton::left, ButtonState::up}, true},
        {{K::click, MouseButton::left, ButtonState::down}, false},
        {{K::click, MouseButton::right, ButtonState::up}, false},
        {{K::click, MouseButton::middle, ButtonState::up}, false},
        {{K::double_click, MouseButton::left, ButtonState::up}, false},
        {{K::enter, MouseButton::left, ButtonState::up}, false},
        {{K::move, MouseButton::left, ButtonState::up}, false},
        {{K::leave, MouseButton::left, ButtonState::up}, false},
    };
    for (const auto& c : cases) {
        auto app = built();
        app->tray->definition.on_icon(*app, c.event);
        if (c.shows) EXPECT_THAT(app->main->calls(), ElementsAre("show", "unminimize", "focus"));
        else EXPECT_THAT(app->main->calls(), IsEmpty());
        EXPECT_TRUE(app->exit_codes.empty());
    }
}

TEST(Tray, CloseHidesWhileTheTrayIsShown) {
    auto app = built();
    app->main->close();
    // Preventing the close is what keeps the window alive; hiding it alone would not stop the
    // close from going ahead.
    EXPECT_THAT(app->main->calls(), ElementsAre("hide", "close:prevented"));
    EXPECT_TRUE(app->exit_codes.empty());
}

TEST(Tray, CloseIconifiesWhenNoTrayHostShowsTheIcon) {
    auto app = std::make_shared<FakeApp>();
    // The tray is still built without an error, but nobody would see its icon, so a hidden window
    // would be hard to bring back.
    app->tray_shown = false;
    ASSERT_TRUE(build_tray(*app).has_value());
    app->main->close();
    // The services keep running and the task bar still reaches the window.
    EXPECT_THAT(app->main->calls(), ElementsAre("minimize", "close:prevented"));
    EXPECT_TRUE(app->exit_codes.empty());
}

TEST(Tray, OtherWindowEventsDoNothing) {
    auto app = built();
    platform::WindowEvent e(platform::WindowEvent::Kind::other);
    // The handler is called directly because close() sends only close requests. The event goes in
    // by reference, so a wrongly prevented close would show on e afterwards.
    app->main->handlers.front()(*app->main, e);
    EXPECT_FALSE(e.close_prevented());
    EXPECT_TRUE(app->main->calls().empty());
}

TEST(Tray, TooltipBeforeTheTrayIsANoOpAndLaterFromAnyThread) {
    FakeApp app;
    set_tray_tooltip(app, "Tolvaranix Host — hors ligne");  // no tray yet
    ASSERT_TRUE(build_tray(app).has_value());
    // The join comes before the tooltip is read, so the other thread's write is complete and
    // visible.
    std::thread([&] { set_tray_tooltip(app, "Tolvaranix Host — connecté"); }).join();
    EXPECT_EQ(app.tray->tooltip(), "Tolvaranix Host — connecté");
}

}  // namespace
}  // namespace tolvaranix::lib
