// The desktop shell as the rest of the program sees it: the application
// handle (windows, tray, events to the page, notifications, file dialogs,
// exit), the page's command calls, and the way an application is started.
//
// The program talks to these interfaces only; the GTK/WebKitGTK shell
// (gtk_shell.hpp) is one implementation and the tests bring their own.
//
// Thread-safety: every method of App, Window and TrayIcon may be called from
// any thread unless it says otherwise; implementations hand the work to the
// event loop. Callbacks that the shell calls (tray, menu and window handlers,
// the setup hook) run on the event loop's thread, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann_json.hpp"

#include "base/result.hpp"
#include "platform/shell/window_config.hpp"

namespace tolvaranix::platform {

class App;
using AppHandle = std::shared_ptr<App>;

// An RGBA image, 8 bits per channel, rows top to bottom; the pixels are
// constant data owned by whoever made the icon.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

enum class Theme { light, dark };

class WindowEvent {
public:
    enum class Kind { close_requested, other };
    explicit WindowEvent(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    bool close_prevented_ = false;
};

struct InnerSize {
    int width = 0;
    int height = 0;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    // UI side effects: failures are ignored, nothing is reported.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    virtual void set_theme(Theme theme) = 0;
    // Asks the window to close, as its close button does: the window-event
    // handlers see a close request and may prevent it.
    virtual void close() = 0;

    virtual std::string title() const = 0;
    virtual InnerSize inner_size() const = 0;
    virtual bool is_visible() const = 0;

    // Further actions and queries; a shell that lacks one keeps these defaults.
    virtual void minimize() {}
    virtual void set_title(std::string) {}
    virtual bool is_minimized() const { return false; }
    virtual bool is_maximized() const { return false; }
    virtual bool is_focused() const { return false; }
    virtual bool is_resizable() const { return true; }
    virtual bool is_decorated() const { return true; }
    virtual bool is_closable() const { return true; }
    virtual double scale_factor() const { return 1.0; }

    // Handlers run on the event loop for every event of this window.
    virtual void on_window_event(std::function<void(Window&, WindowEvent&)> handler) = 0;

    // Runs `body` as the body of an async function in the page; `done` gets
    // the awaited result as JSON text (on the event loop's thread).
    virtual void call_script(std::string body, std::function<void(Result<std::string>)> done) = 0;
};

// ---- tray ----

struct MenuEntry {
    std::string id;
    std::string label;
    bool enabled = true;
    bool separator = false;

    static MenuEntry item(std::string id, std::string label) { return {std::move(id), std::move(label), true, false}; }
    static MenuEntry make_separator() { return {"", "", true, true}; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
};

struct TrayDefinition {
    std::string id;
    Icon icon;
    std::vector<MenuEntry> menu;
    std::string tooltip;
    bool menu_on_left_click = true;
    std::function<void(App&, std::string_view item_id)> on_menu;
    std::function<void(App&, const TrayIconEvent&)> on_icon;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual void set_tooltip(std::string text) = 0;
    virtual std::string tooltip() const = 0;
    // True while a tray host actually shows the icon (an XEmbed tray or a
    // StatusNotifier watcher); false when the icon exists but nobody shows it.
    virtual bool shown() const = 0;
};

// ---- notifications and dialogs ----

struct Notification {
    std::string title;
    std::string body;
};

// A message box: one button ("Ok"), or two ("OkCancel", "YesNo").
struct MessageDialogRequest {
    enum class Kind { info, warning, error };
    enum class Buttons { ok, ok_cancel, yes_no };
    std::string message;
    std::optional<std::string> title;
    Kind kind = Kind::info;
    Buttons buttons = Buttons::ok;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// True when the user chose the affirmative button (Ok, Yes).
using MessageDialogDone = std::function<void(Result<bool>)>;

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
    enum class Mode { open, save };
    Mode mode = Mode::open;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    bool multiple = false;
    bool directory = false;
};

// The chosen paths; empty when the user cancelled.
using FileDialogDone = std::function<void(Result<std::vector<std::string>>)>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual void show(FileDialogRequest request, FileDialogDone done) = 0;
    virtual void message(MessageDialogRequest, MessageDialogDone done) {
        done(fail(std::string(kMessageDialogNotOffered)));
    }

    static constexpr std::string_view kMessageDialogNotOffered = "Boîte de message indisponible sur ce système";
};

// ---- the application handle ----

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    virtual const AppInfo& info() const = 0;
    // The window with that label, or nullptr.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::optional<Icon> default_window_icon() const = 0;

    // Event loop thread only; once per id.
    virtual Status build_tray(TrayDefinition definition) = 0;
    virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

    // `payload_json` is the event's payload as JSON text.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    // Failures (no notification service) are ignored.
    virtual void notify(Notification notification) = 0;
    virtual FileDialogs& dialogs() = 0;
    // Opens an http, https or mailto address with the user's default handler.
    virtual Status open_url(std::string_view url) = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;

    AppHandle handle() { return shared_from_this(); }
};

// ---- page calls ----

// Where a page call comes from.
struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    bool local = false;  // served by the shell from the program's own assets
    std::string url;     // the calling page's address
};

// The one answer of a page call. Copies share one answer: the first
// resolve/reject wins, later ones are ignored, and when the last copy goes
// away unanswered the call is rejected so the page never waits forever.
// Safe to answer from any thread.
class Responder {
public:
    using Send = std::function<void(bool ok, std::string json_or_error)>;
    // The same with the failure's kind (general for an answer), for the
    // bridge, which hands it to the page beside the text.
    using SendWithKind = std::function<void(bool ok, std::string json_or_error, ErrorKind kind)>;

    Responder() = default;
    explicit Responder(Send send);
    explicit Responder(SendWithKind send);

    // `json` is the answer's JSON text.
    void resolve_json(std::string json);
    void resolve(const nlohmann::json& value);
    void resolve_null() { resolve_json("null"); }
    // The error's text and kind; a plain text is a general error.
    void reject(Error error);

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;  // the page's key, e.g. "check_ollama" or the part after "|" for plugins
    nlohmann::json args = nlohmann::json::object();
    CallOrigin origin;
    AppHandle app;  // may be null outside a running shell
};

using CommandHandler = std::function<void(Invocation, Responder)>;

// A plugin answers the keys "plugin:<name>|<command>"; it is given the
// command part.
struct Plugin {
    std::string name;
    nlohmann::json settings;  // from the application's configuration
    CommandHandler handle;
};

// Decides whether a page may call a key: none when admitted, else the refusal text.
using AccessCheck = std::function<std::optional<std::string>(std::string_view key, const CallOrigin& origin)>;

struct AssetReply {
    std::string body;
    std::string mime_type;
};

// Answers a page request path ("/", "/assets/x.js").
using AssetSource = std::function<Result<AssetReply>(std::string_view path)>;

// What the shell is started with.
struct ShellContext {
    AppInfo info;
    WindowConfig main_window;
    std::optional<Icon> default_window_icon;
    AssetSource assets;
    std::string content_security_policy;  // sent with every asset; empty for none
    nlohmann::json page_config = nlohmann::json::object();  // window.__TOLVARANIX__.config of the page
    AccessCheck access;
    std::map<std::string, nlohmann::json> plugin_settings;  // plugin name -> its settings
    std::shared_ptr<const void> keep_alive;                 // owner of the data the above refers to
};

struct AppDefinition {
    std::vector<Plugin> plugins;
    CommandHandler commands;
    std::function<Status(App&)> setup;
    // The display went away under the program (its server ended, its
    // connection broke). Called on the event loop's thread from inside the
    // toolkit, which cannot go on: it ends the process itself and reaches no
    // window, tray or other toolkit object. Empty: the process ends with 1.
    std::function<void()> display_lost;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Creates the windows, calls the setup hook and runs the event loop until
    // an exit is requested; answers the requested exit code, or the error
    // that kept the application from being built or started.
    virtual Result<int> run(AppDefinition definition, ShellContext context) = 0;
};

// Text of a refused or unknown call, as the page sees it.
std::string command_not_found(std::string_view key);

}  // namespace tolvaranix::platform
