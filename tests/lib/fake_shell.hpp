// An application handle that records what the host asks of the shell, for
// the tray, window and start-up logic without a display.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace tolvaranix::testing {

// Keeps the name of each recorded call in order, behind a mutex, so calls() can hand out a copy
// while another thread records. State is not simulated: is_visible() stays true even after hide().
class FakeWindow final : public platform::Window {
public:
    const std::string& label() const override { return label_; }
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void unminimize() override { record("unminimize"); }
    void set_focus() override { record("focus"); }
    void minimize() override { record("minimize"); }
    void set_theme(platform::Theme t) override { record(t == platform::Theme::light ? "theme:light" : "theme:dark"); }
    // Runs the handlers in the order they were registered, on one shared event, and reads its
    // verdict after the last. No lock is held meanwhile, so a handler may call hide(), and "hide"
    // then lands before "close:prevented". A handler must not register another, as push_back could
    // move the vector under the loop.
    void close() override {
        platform::WindowEvent e(platform::WindowEvent::Kind::close_requested);
        for (auto& h : handlers) h(*this, e);
        record(e.close_prevented() ? "close:prevented" : "close:done");
    }
    std::string title() const override { return "Tolvaranix Host"; }
    platform::InnerSize inner_size() const override { return {520, 780}; }
    bool is_visible() const override { return true; }
    void on_window_event(std::function<void(platform::Window&, platform::WindowEvent&)> h) override {
        handlers.push_back(std::move(h));
    }
    // Calls done before returning, and with a failure, so a caller must not hold a lock that its
    // callback also takes.
    void call_script(std::string, std::function<void(Result<std::string>)> done) override { done(fail("pas de page")); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::function<void(platform::Window&, platform::WindowEvent&)>> handlers;

private:
    void record(std::string c) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(c));
    }
    std::string label_ = "main";
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeTray final : public platform::TrayIcon {
public:
    // tip_ copies from the member, not from the moved-from argument. This relies on definition
    // being declared before tip_, since members are initialized in declaration order.
    explicit FakeTray(platform::TrayDefinition s) : definition(std::move(s)), tip_(definition.tooltip) {}
    const std::string& id() const override { return definition.id; }
    void set_tooltip(std::string text) override {
        std::lock_guard lock(mutex_);
        tip_ = std::move(text);
    }
    std::string tooltip() const override {
        std::lock_guard lock(mutex_);
        return tip_;
    }
    bool shown() const override { return shown_flag; }

    platform::TrayDefinition definition;
    bool shown_flag = true;

private:
    mutable std::mutex mutex_;
    std::string tip_;
};

class FakeApp final : public platform::App {
public:
    const platform::AppInfo& info() const override { return info_; }
    // Setting main to null makes the lookup fail for any label, as on a host without a window.
    std::shared_ptr<platform::Window> window(std::string_view label) override {
        return main && label == main->label() ? main : nullptr;
    }
    std::optional<platform::Icon> default_window_icon() const override { return icon; }
    // With tray_error set, the current tray stays as it was. Otherwise a new one replaces it and
    // takes tray_shown at that moment; later changes have to go to tray->shown_flag.
    Status build_tray(platform::TrayDefinition definition) override {
        if (tray_error) return fail(*tray_error);
        tray = std::make_shared<FakeTray>(std::move(definition));
        tray->shown_flag = tray_shown;
        return {};
    }
    std::shared_ptr<platform::TrayIcon> tray_by_id(std::string_view id) override {
        return tray && tray->id() == id ? tray : nullptr;
    }
    // Appends without a lock, so events from several threads must be ordered by the test.
    void emit(std::string_view event, std::string payload) override { emitted.emplace_back(event, payload); }
    void notify(platform::Notification n) override { notified.push_back(std::move(n)); }
    platform::FileDialogs& dialogs() override { return *dialogs_; }
    Status open_url(std::string_view) override { return {}; }
    // Returns to the caller, so code after an exit request still runs here.
    void exit(int code) override { exit_codes.push_back(code); }

    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
    // One pixel by one, hence the four bytes of pixel_. Reset it to nullopt to test an app without
    // an icon.
    std::optional<platform::Icon> icon = platform::Icon{1, 1, pixel_};
    std::optional<std::string> tray_error;
    bool tray_shown = true;
    std::shared_ptr<FakeTray> tray;
    std::vector<std::pair<std::string, std::string>> emitted;
    std::vector<int> exit_codes;
    std::vector<platform::Notification> notified;

private:
    static constexpr std::uint8_t pixel_[4] = {16, 185, 129, 255};
    platform::AppInfo info_{"Tolvaranix Host", "0.2.6", "app.tolvaranix.runner"};
    platform::FileDialogs* dialogs_ = nullptr;
};

}  // namespace tolvaranix::testing
