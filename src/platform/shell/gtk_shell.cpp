/*
 * Runs the program on GTK and WebKitGTK: GtkShell opens the display, then GtkApp builds the
 * bridge, the web context and the main window before running the loop. A page's call crosses as a
 * DOM event to the relay, which POSTs it to the asset scheme; on_asset_request() routes it to the
 * window, which hands it to the Bridge. Events return through the outbox and a socket pair that
 * the page reads as one endless response. Window and page state belongs to the event loop's
 * thread, so methods meant for other threads go through run_on_main() or call_on_main().
 */
#include "platform/shell/gtk_shell.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "base/malloc_tuning.hpp"
#include "base/nlohmann_json.hpp"

#include <fmt/format.h>

#include "platform/shell/bridge.hpp"
#include "platform/shell/display_loss.hpp"
#include "platform/shell/event_outbox.hpp"
#include "platform/shell/gtk_dialogs.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/notify.hpp"
#include "platform/shell/page_watch.hpp"
#include "platform/shell/plugins.hpp"

namespace tolvaranix::platform {
namespace {

// The page's confirmations and notices show in a dialog of the program's own,
// in French over the window, never the engine's one titled with the page's address.
constexpr const char* kScriptDialogTitle = "Tolvaranix";
// The relay below lives in a script world of its own, out of the page's
// reach, and runs in local top frames alone. It talks to the host over the
// asset scheme: calls are POSTs answered with their reply, events arrive on
// one never-ending response, and the page's readiness is one more request.
// No script value is ever built in this process, so its script engine stays
// unloaded.
constexpr const char* kBridgeWorld = "tolvaranix-bridge";
// The closing slash is part of the prefix: what follows it is the request's name, so
// "/__bridge/read" gives "read".
constexpr std::string_view kBridgePath = "/__bridge/";
// Both scripts go into the program's own pages only.
const char* const kLocalPages[] = {"tolvaranix://localhost/*", nullptr};

// Page world: calls leave and replies and events come back as DOM events
// carrying text, the one thing that crosses between script worlds unchanged.
constexpr std::string_view kPageTransport = R"JS((() => {
  const waiting = new Map();
  let nextTicket = 1;
  document.addEventListener('tolvaranix-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const resolve = waiting.get(reply.ticket);
    if (!resolve) return;
    waiting.delete(reply.ticket);
    resolve(reply.text);
  });
  document.addEventListener('tolvaranix-event', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    const internals = window.__TOLVARANIX_INTERNALS__;
    if (internals) internals.receive(message);
  });
  return {
    send(message) {
      const ticket = nextTicket++;
      return new Promise((resolve) => {
        waiting.set(ticket, resolve);
        document.dispatchEvent(new CustomEvent('tolvaranix-call', { detail: JSON.stringify({ ticket, message }) }));
      }).then((text) => JSON.parse(text));
    },
  };
})())JS";

// Bridge world: hands each call to the host, reads the event stream (one
// message a line), tells the host how much it has read every kEventReadStep
// bytes and at once when the host asks (its ask line), and reports once the
// loaded page has laid out with its fonts.
constexpr std::string_view kRelayScript = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const base = '@BRIDGE_BASE@';
  // The host learns the calling document from the Referer: sent whatever
  // policy the page sets for its own requests.
  const options = { cache: 'no-store', referrerPolicy: 'same-origin' };
  const unavailable = (message) => {
    let id = null;
    try { id = JSON.parse(message).id; } catch (_) {}
    return JSON.stringify({ kind: 'reply', id, ok: false, error: 'Pont du host indisponible' });
  };
  document.addEventListener('tolvaranix-call', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (!call || typeof call.message !== 'string') return;
    fetch(base + 'call', { ...options, method: 'POST', body: call.message })
      .then((response) => (response.ok ? response.text() : Promise.reject(response.status)))
      .catch(() => unavailable(call.message))
      .then((text) => {
        document.dispatchEvent(new CustomEvent('tolvaranix-reply', { detail: JSON.stringify({ ticket: call.ticket, text }) }));
      });
  });
  fetch(base + 'events', options).then(async (response) => {
    if (!response.ok || !response.body) return;
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    let read = 0;
    let told = 0;
    const tell = () => {
      told = read;
      fetch(base + 'read', { ...options, method: 'POST', body: String(read) }).catch(() => {});
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      read += value.length;
      if (read - told >= @READ_STEP@) tell();
      pending += decoder.decode(value, { stream: true });
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        if (line === '@ASK@') {
          if (told !== read) tell();
        } else if (line) document.dispatchEvent(new CustomEvent('tolvaranix-event', { detail: line }));
      }
    }
  }).catch(() => {});
  window.addEventListener('load', () => {
    document.documentElement.getBoundingClientRect();
    document.fonts.ready.then(() => fetch(base + 'ready', { ...options, method: 'POST' })).catch(() => {});
  }, { once: true });
})();)JS";

// The relay with the bridge's address filled in.
std::string relay_script() {
    // Each mark must be present in the script: std::string::replace() throws std::out_of_range
    // when find() gives npos. Only the read step is replaced in a loop, so it alone may appear
    // several times or not at all.
    std::string script(kRelayScript);
    constexpr std::string_view mark = "@BRIDGE_BASE@";
    script.replace(script.find(mark), mark.size(), std::string(kAssetOrigin) + std::string(kBridgePath));
    constexpr std::string_view step = "@READ_STEP@";
    // With a step of 32 KiB the relay's test becomes `read - told >= 32768`, the same figure by
    // which owes_answer() judges the page. The two must stay equal, or a page that reads normally
    // could seem to owe an answer.
    for (auto at = script.find(step); at != std::string::npos; at = script.find(step))
        script.replace(at, step.size(), std::to_string(kEventReadStep));
    constexpr std::string_view ask = "@ASK@";
    // The relay compares lines after cutting them at the newline, so the mark is filled with the
    // ask line less its last character: "?\n" becomes "?".
    script.replace(script.find(ask), ask.size(), kEventAskLine.substr(0, kEventAskLine.size() - 1));
    return script;
}

bool devtools_requested(bool configured) {
    if (configured) return true;
    // Unset, empty and "0" mean no; any other value turns the tools on, "false" included.
    const char* v = std::getenv("TOLVARANIX_DEVTOOLS");
    return v && *v && std::string_view(v) != "0";
}

class GtkApp;

// The one window and the channel to its page. Tasks posted from other threads hold it weakly and
// do nothing once it is gone. GTK signals and timers hold a bare `this` instead, so destroy() has
// to disconnect or remove them before the object goes.
class GtkMainWindow final : public Window, public PageChannel, public std::enable_shared_from_this<GtkMainWindow> {
public:
    // Touches nothing of GTK: window_ and view_ stay null until create(), and the methods below
    // test for that.
    GtkMainWindow(GtkApp& app, WindowConfig config, std::chrono::milliseconds reveal_wait)
        : app_(app), config_(std::move(config)), reveal_wait_(reveal_wait) {}
    ~GtkMainWindow() override { destroy(); }

    void create(WebKitWebContext* context, const std::string& bridge_js);
    void destroy();

    const std::string& label() const override { return config_.label; }
    // Asked for before the page is ready, showing and hiding win over the
    // window's own first showing.
    void show() override {
        on_self([](GtkMainWindow& self) {
            self.cancel_reveal();
            gtk_widget_show(GTK_WIDGET(self.window_));
        });
    }
    void hide() override {
        on_self([](GtkMainWindow& self) {
            self.cancel_reveal();
            gtk_widget_hide(GTK_WIDGET(self.window_));
        });
    }
    void unminimize() override {
        on_widget([](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    void set_focus() override {
        on_self([](GtkMainWindow& self) {
            self.cancel_reveal();
            gtk_window_present(self.window_);
        });
    }
    void close() override {
        on_widget([](GtkWindow* w) { gtk_window_close(w); });
    }
    void set_theme(Theme theme) override {
        run_on_main([theme] {
            // The setting belongs to the toolkit as a whole, not to this window, so the task needs
            // no window and works before create() too.
            if (GtkSettings* s = gtk_settings_get_default())
                g_object_set(s, "gtk-application-prefer-dark-theme", theme == Theme::dark, nullptr);
        });
    }
    std::string title() const override {
        // The getters here wait for the event loop's answer and fall back to a neutral value when
        // call_on_main() gives none. The lambda captures `this` bare, so the caller must hold the
        // window until the getter returns.
        return call_on_main<std::string>([this]() -> std::string {
                   if (!window_) return "";
                   const char* t = gtk_window_get_title(window_);
                   return t ? t : "";
               }).value_or("");
    }
    InnerSize inner_size() const override {
        return call_on_main<InnerSize>([this]() -> InnerSize {
                   // Measures the web view rather than the window, so decorations are not counted.
                   // The result is a default InnerSize while there is no view.
                   if (!view_) return {};
                   return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
                           gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
               }).value_or(InnerSize{});
    }
    bool is_visible() const override {
        return call_on_main<bool>([this] { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); })
            .value_or(false);
    }
    void minimize() override {
        on_widget([](GtkWindow* w) { gtk_window_iconify(w); });
    }
    void set_title(std::string title) override {
        on_widget([title = std::move(title)](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    bool is_minimized() const override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
    bool is_maximized() const override { return has_state(GDK_WINDOW_STATE_MAXIMIZED); }
    bool is_focused() const override {
        return call_on_main<bool>([this] { return window_ && gtk_window_is_active(window_); }).value_or(false);
    }
    bool is_resizable() const override {
        return call_on_main<bool>([this] { return window_ && gtk_window_get_resizable(window_); }).value_or(false);
    }
    bool is_decorated() const override {
        return call_on_main<bool>([this] { return window_ && gtk_window_get_decorated(window_); }).value_or(false);
    }
    bool is_closable() const override {
        return call_on_main<bool>([this] { return window_ && gtk_window_get_deletable(window_); }).value_or(false);
    }
    double scale_factor() const override {
        // GTK 3 gives whole scale factors, so this answers 1.0 or 2.0 even on a desktop scaled to
        // a fraction such as 1.5.
        return call_on_main<double>([this] { return window_ ? double(gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1.0; })
            .value_or(1.0);
    }
    void on_window_event(std::function<void(Window&, WindowEvent&)> handler) override {
        std::lock_guard lock(mutex_);
        // Handlers are added and not removed. on_delete() calls them in this order, from a copy of
        // the list.
        handlers_.push_back(std::move(handler));
    }
    void call_script(std::string body, std::function<void(Result<std::string>)> done) override;

    void post(std::string message) override { post_event(std::move(message), {}); }
    void post_event(std::string message, const EventKey& key) override {
        auto weak = weak_from_this();
        // The frame is built on the caller's thread, and the queue is touched on the event loop
        // alone. With no stream open the frame just waits in the outbox, since flush_events() does
        // nothing while events_fd_ is -1.
        run_on_main([weak, frame = event_frame(message), key]() mutable {
            auto self = weak.lock();
            if (!self || !self->view_) return;
            self->outbox_.push(std::move(frame), key);
            self->flush_events();
        });
    }

    // A request of this window's page to the bridge's path `what`.
    void on_bridge_request(WebKitURISchemeRequest* request, std::string_view what);

    GtkWindow* widget() const { return window_; }
    WebKitWebView* view() const { return view_; }

private:
    template <class F>
    void on_widget(F f) {
        // Two tests are needed when the task runs: the object may be gone, or it may still be held
        // by someone after destroy() has nulled window_.
        auto weak = weak_from_this();
        run_on_main([weak, f] {
            if (auto self = weak.lock(); self && self->window_) f(self->window_);
        });
    }
    template <class F>
    void on_self(F f) {
        auto weak = weak_from_this();
        run_on_main([weak, f] {
            if (auto self = weak.lock(); self && self->window_) f(*self);
        });
    }

    void reveal_when_painted();
    void page_ready();
    void reveal();
    void cancel_reveal();
    static gboolean on_reveal_timeout(gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    bool has_state(GdkWindowState state) const {
        return call_on_main<bool>([this, state] {
                   // The GdkWindow exists only once the widget is realized. Before that the window
                   // counts as neither minimized nor maximized.
                   GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
                   return gdk && (gdk_window_get_state(gdk) & state) != 0;
               })
            .value_or(false);
    }
    void apply_window_settings();
    void apply_view_settings();
    void paint_background();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);

    CallOrigin origin_of(WebKitURISchemeRequest* request) const;
    void handle_call(WebKitURISchemeRequest* request, const CallOrigin& origin);
    void open_events(WebKitURISchemeRequest* request);
    void flush_events();
    void close_events();
    std::string resync_frames() const;
    static gboolean on_page_check(gpointer self);
    void end_hung_page();

    // GtkApp holds this window through main_ and lets go of it first in its destructor, as
    // handlers here call back into the app.
    GtkApp& app_;
    WindowConfig config_;
    std::chrono::milliseconds reveal_wait_;
    // Event loop thread only: the window waits for its page before its first
    // showing; the timer shows it anyway once the wait is over.
    bool reveal_pending_ = false;
    // 0 while no timer is set. GLib ids are never 0, which is why 0 serves as "none" for
    // events_watch_ and page_check_ too.
    guint reveal_timer_ = 0;
    // Of the document being loaded.
    bool load_finished_ = false;
    bool load_failed_ = false;
    bool page_settled_ = false;
    // Event loop thread only: the writing end of the page's event stream
    // (-1 while the page has none open), what waits to go into it, and the
    // watch that resumes once the stream takes more.
    int events_fd_ = -1;
    // The callback runs inside next(), at the moment the frames are needed, so it asks the bridge
    // for the listeners of that moment and not those of the time of the drop.
    EventOutbox outbox_{[this] { return resync_frames(); }};
    guint events_watch_ = 0;
    // Event loop thread only: the look at the page while its stream is open,
    // whether the page said anything since the last look, the looks in a row
    // it owed an answer and stayed silent, the script dialogs it waits on,
    // and a hung page's process being ended.
    bool page_watch_ = true;
    guint page_check_ = 0;
    bool page_heard_ = false;
    PageWatch page_watch_looks_;
    // Raised when a dialog opens and lowered when its box is destroyed. A count rather than a
    // flag, so that closing one of two leaves the page still counted as waiting.
    int script_dialogs_ = 0;
    bool ending_hung_page_ = false;
    // This pointer and the two after it each own a reference from create() to destroy(), and are
    // null outside that span.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::mutex mutex_;  // guards: handlers_
    std::vector<std::function<void(Window&, WindowEvent&)>> handlers_;
};

// The program as its commands and setup see it. It must be held by a shared_ptr before start(),
// which hands the bridge a weak reference to it.
class GtkApp final : public App {
public:
    // The dialogs get a function rather than a window, because main_ does not exist yet here. It
    // is asked again for each dialog, and without a main window the dialog has no parent.
    GtkApp(AppDefinition definition, ShellContext context, GtkShellOptions options)
        : definition_(std::move(definition)),
          context_(std::move(context)),
          options_(options),
          dialogs_([this]() -> GtkWindow* { return main_ ? main_->widget() : nullptr; }) {}

    ~GtkApp() override {
        // The window lets go of its view before the web context that the view was made with is
        // released.
        main_.reset();
        if (web_context_) g_object_unref(web_context_);
    }

    Status start();
    int loop();

    const ShellContext& context() const { return context_; }
    Bridge& bridge() { return *bridge_; }

    const AppInfo& info() const override { return context_.info; }
    std::shared_ptr<Window> window(std::string_view label) override {
        if (main_ && main_->label() == label) return main_;
        return nullptr;
    }
    std::optional<Icon> default_window_icon() const override { return context_.default_window_icon; }

    Status build_tray(TrayDefinition definition) override {
        // Copied now, because `definition` is moved into create() before the id is needed as the
        // map's key.
        std::string id = definition.id;
        {
            std::lock_guard lock(trays_mutex_);
            if (trays_.count(id)) return fail(fmt::format("Un tray « {} » existe déjà", id));
        }
        // Runs outside the lock. create() receives *this, and a call from it to tray_by_id() on
        // this thread would deadlock on a mutex still held.
        auto tray = GtkTray::create(*this, std::move(definition), options_.tray);
        if (!tray) return fail(tray.error());
        std::lock_guard lock(trays_mutex_);
        trays_[id] = std::move(*tray);
        return {};
    }
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override {
        std::lock_guard lock(trays_mutex_);
        auto it = trays_.find(std::string(id));
        return it == trays_.end() ? nullptr : it->second;
    }

    void emit(std::string_view event, std::string payload_json) override {
        // There is no bridge before start(), so an event emitted that early is dropped without an
        // error.
        if (bridge_) bridge_->emit(event, payload_json);
    }
    void notify(Notification n) override { send_desktop_notification(context_.info.name, std::move(n)); }
    FileDialogs& dialogs() override { return dialogs_; }
    Status open_url(std::string_view url) override {
        // The check comes before the choice of opener, so an address it refuses does not reach
        // options_.open_external either.
        if (auto ok = check_external_url(url); !ok) return ok;
        if (options_.open_external) return options_.open_external(url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "échec de l'ouverture";
            if (error) g_error_free(error);
            return fail(text);
        }
        return {};
    }
    void exit(int code) override {
        run_on_main([this, code] {
            // The first exit wins: exit(3) followed by exit(0) ends the program with 3.
            if (exit_requested_) return;
            exit_requested_ = true;
            exit_code_ = code;
            // During setup there is no loop to quit yet. The flag set above is then what makes
            // loop() return without running.
            if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
        });
    }

private:
    static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);

    AppDefinition definition_;
    ShellContext context_;
    GtkShellOptions options_;
    GtkFileDialogs dialogs_;
    WebKitWebContext* web_context_ = nullptr;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<GtkMainWindow> main_;
    std::mutex trays_mutex_;  // guards: trays_
    std::map<std::string, std::shared_ptr<GtkTray>> trays_;
    // Null except while loop() is running it.
    GMainLoop* loop_ = nullptr;
    bool exit_requested_ = false;  // event loop thread only
    int exit_code_ = 0;
};

// ---- window ----

void GtkMainWindow::create(WebKitWebContext* context, const std::string& bridge_js) {
    // Scripts, settings and signal handlers are all in place before load_uri(). A handler
    // connected later could miss the first load events, and a script added later would not be in
    // the first document.
    content_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLocalPages, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager keeps its own reference, so the one from the constructor is given back.
    // The relay below is handled the same way.
    webkit_user_script_unref(script);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kBridgeWorld, kLocalPages, nullptr);
    webkit_user_content_manager_add_script(content_, relay);
    webkit_user_script_unref(relay);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content_, nullptr));
    // Turns the floating reference into one of our own. Without it the container would be the sole
    // owner, and view_ would dangle once the window is destroyed.
    g_object_ref_sink(view_);
    apply_view_settings();
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config_.width), static_cast<int>(config_.height));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    apply_window_settings();
    paint_background();

    // "/index.html" and "index.html" load the same page, since exactly one slash is put back after
    // the origin. An empty name loads the origin's root.
    std::string page = config_.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    webkit_web_view_load_uri(view_, (std::string(kAssetOrigin) + "/" + page).c_str());
    // Shows the view inside its window, which itself stays unmapped. A window not configured as
    // visible starts no reveal timer, so it appears when show() or set_focus() is called.
    gtk_widget_show(GTK_WIDGET(view_));
    if (config_.visible) reveal_when_painted();
}

// The web process starts and the page loads, runs its scripts and lays out
// while the window is still unmapped, so the window appears with its page
// instead of blank for the seconds a cold web process takes.
void GtkMainWindow::reveal_when_painted() {
    reveal_pending_ = true;
    // The wait becomes an unsigned count of milliseconds, where a negative value would turn into
    // weeks; it is raised to 0, which reveals at the loop's next timeout.
    reveal_timer_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(reveal_wait_.count(), 0)),
                                  on_reveal_timeout, this);
}

// The window shows once its page has loaded and the relay has reported one
// more round in the page settling its layout and its fonts, whichever comes
// last. A page that cannot report (a failed load's error page, scripts turned
// off) shows as soon as it loaded.
void GtkMainWindow::page_ready() {
    if (load_finished_ && (page_settled_ || load_failed_ || !config_.javascript)) reveal();
}

// The seconds after the first showing of the window when the memory its
// start freed goes back to the system: past the page's first frames, which
// must not wait on the allocator.
constexpr guint kReleaseStartMemoryAfterS = 2;

void GtkMainWindow::reveal() {
    // The timer, page_ready() and the end of the web process can all lead here, and the first one
    // shows the window. show(), hide() and set_focus() also clear the flag, so a window hidden
    // meanwhile does not come back when its page reports.
    if (!reveal_pending_) return;
    cancel_reveal();
    gtk_widget_show(GTK_WIDGET(window_));
    static std::once_flag once;
    // Once per process, whatever the number of windows. The timer carries no pointer to the
    // window, so it may fire after the window has gone.
    std::call_once(once, [] {
        g_timeout_add_seconds(kReleaseStartMemoryAfterS, +[](gpointer) -> gboolean {
            base::release_free_memory();
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
}

void GtkMainWindow::cancel_reveal() {
    // May be called at any time and repeatedly: with no timer set it just clears the flag.
    reveal_pending_ = false;
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
}

gboolean GtkMainWindow::on_reveal_timeout(gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // Returning G_SOURCE_REMOVE ends this timer. Its id is forgotten first, or cancel_reveal(),
    // called from reveal(), would remove the source as well.
    self->reveal_timer_ = 0;
    self->reveal();
    return G_SOURCE_REMOVE;
}

void GtkMainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // A process that dies before its page was ready would otherwise leave the window unseen until
    // the timer runs out.
    self->reveal();
    // The page is loaded again only when end_hung_page() ended the process. After a crash or a
    // memory limit the reason differs, so a page that crashes while loading does not reload in a
    // loop.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->ending_hung_page_) {
        self->ending_hung_page_ = false;
        webkit_web_view_reload(view);
    }
}

void GtkMainWindow::apply_view_settings() {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, devtools_requested(config_.devtools));
    // The developer tools may hold the page at a breakpoint as long as they like.
    page_watch_ = !devtools_requested(config_.devtools);
    webkit_settings_set_enable_javascript(settings, config_.javascript);
    // The page is forms and text: painted without a GL compositor, its first
    // frame after the mapping is not held up by setting one up.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
    // GdkRGBA takes fractions from 0 to 1: a byte of 51 becomes 0.2. The divisor is a double, as
    // an integer division would give 0 for all but 255.
    GdkRGBA background{config_.background[0] / 255.0, config_.background[1] / 255.0, config_.background[2] / 255.0,
                       config_.background[3] / 255.0};
    // The configured alpha counts for transparent windows alone; in any other, a value below 255
    // is overridden and the view is opaque.
    if (!config_.transparent) background.alpha = 1.0;
    webkit_web_view_set_background_color(view_, &background);
    // With drops on, the shell takes them: nothing dropped reaches the page.
    if (config_.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));
}

// Must run before the window is realized, because the visual chosen for transparency cannot change
// afterwards. create() calls it while the window is still hidden.
void GtkMainWindow::apply_window_settings() {
    const WindowConfig& c = config_;
    gtk_window_set_resizable(window_, c.resizable);
    gtk_window_set_decorated(window_, c.decorations);
    gtk_window_set_deletable(window_, c.closable);
    gtk_window_set_focus_on_map(window_, c.focus);
    gtk_window_set_accept_focus(window_, c.focusable);
    gtk_window_set_keep_above(window_, c.always_on_top);
    // When both are configured, staying on top wins.
    gtk_window_set_keep_below(window_, c.always_on_bottom && !c.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
    if (c.visible_on_all_workspaces) gtk_window_stick(window_);
    // Centring wins over a position, and a position needs both coordinates: x without y leaves the
    // placement to the window manager.
    if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    else if (c.x && c.y) gtk_window_move(window_, static_cast<int>(*c.x), static_cast<int>(*c.y));

    GdkGeometry hints{};
    int mask = 0;
    if (c.min_width || c.min_height) {
        // With one side configured the other gets a limit that does not bind: 0 for a minimum,
        // G_MAXSHORT (32767) for a maximum. A minimum width of 800 alone gives 800 by 0.
        hints.min_width = static_cast<int>(c.min_width.value_or(0));
        hints.min_height = static_cast<int>(c.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
        hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXSHORT));
        mask |= GDK_HINT_MAX_SIZE;
    }
    // The mask tells GTK which fields of `hints` to read; the zeroed ones would otherwise count as
    // limits.
    if (mask) gtk_window_set_geometry_hints(window_, nullptr, &hints, GdkWindowHints(mask));

    if (c.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        // A screen without an alpha channel has no such visual, and the window then keeps its
        // default one. Being app-paintable, it gets no theme background drawn over the
        // transparency.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    // A window that may not be resized or maximized is not started maximized, even when so
    // configured.
    if (c.maximized && c.maximizable && c.resizable) gtk_window_maximize(window_);
    if (c.fullscreen) gtk_window_fullscreen(window_);
}

// The window's X background is the configured colour from the moment it is
// mapped, so the first frame shows that colour instead of black while the
// web view prepares its first paint.
void GtkMainWindow::paint_background() {
    if (config_.transparent) return;
    const auto* b = config_.background;
    // The doubled braces are fmt's escape for single ones. The alpha byte is left out, as this
    // colour is opaque.
    std::string css = fmt::format("window, window > * {{ background-color: rgb({}, {}, {}); }}", b[0], b[1], b[2]);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds the provider from here on.
    g_object_unref(provider);
    // Runs after the toolkit's own realize handler, since the GdkWindow to colour is created
    // there. It is connected to the window and to the view, as the view covers the window with a
    // surface of its own.
    auto on_realize = +[](GtkWidget* widget, gpointer data) {
        const auto* rgb = static_cast<GtkMainWindow*>(data)->config_.background;
        GdkRGBA colour{rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_background_rgba(gdk, &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
    };
    g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect_after(view_, "realize", G_CALLBACK(on_realize), this);
}

gboolean GtkMainWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // Returning FALSE passes the key on, so without Ctrl the page receives its keys as usual. TRUE
    // below keeps a zoom key from reaching it.
    if (!self->config_.zoom_hotkeys || !(event->state & GDK_CONTROL_MASK) || !self->view_) return FALSE;
    double zoom = webkit_web_view_get_zoom_level(self->view_);
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    // Steps of 0.1 held between 0.2 and 5.0: from 1.0, Ctrl and plus gives 1.1, and at 5.0 it
    // changes nothing. The equal key counts as plus, since many keyboards have both on one key.
    case GDK_KEY_KP_Add: zoom = std::min(zoom + 0.1, 5.0); break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract: zoom = std::max(zoom - 0.1, 0.2); break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0: zoom = 1.0; break;
    default: return FALSE;
    }
    webkit_web_view_set_zoom_level(self->view_, zoom);
    return TRUE;
}

// Answered when the user picks a button; closing the dialog any other way
// (its window closed, the program ending) refuses.
gboolean GtkMainWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const bool question = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    // FALSE leaves the other kinds, such as a prompt asking for text, to the engine's default
    // handling.
    if (!question && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    GtkWidget* box = gtk_message_dialog_new(self->window_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), kScriptDialogTitle);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_widget_set_name(box, kScriptDialogName);
    // A question's default is the harmless answer: Enter, like Escape, refuses.
    if (question) {
        GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(box), "Annuler", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), "Confirmer", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
        gtk_widget_grab_focus(cancel);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    }
    // The page's script stays suspended until the dialog is closed, long after this handler has
    // returned. The reference keeps the engine's object alive until then, and the last destroy
    // handler below gives it back.
    webkit_script_dialog_ref(dialog);
    // The page waits on the user meanwhile: it is not hung.
    ++self->script_dialogs_;
    // Counted down on destroy rather than on response, because a box destroyed with its window
    // gives no response. A count left above zero would stop the page from ever being judged hung.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer s) {
                         --static_cast<GtkMainWindow*>(s)->script_dialogs_;
                     }),
                     self);
    // Records the answer before destroying the box, since that destruction runs the handler below,
    // which closes the dialog and lets the page go on with the answer. An alert has no answer to
    // record.
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer d) {
                         auto* script = static_cast<WebKitScriptDialog*>(d);
                         if (webkit_script_dialog_get_dialog_type(script) != WEBKIT_SCRIPT_DIALOG_ALERT)
                             webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_ACCEPT);
                         gtk_widget_destroy(GTK_WIDGET(box));
                     }),
                     dialog);
    // The one place where the engine's dialog ends, so a picked button, a closed box and a
    // destroyed window all release the page in the same way.
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         auto* script = static_cast<WebKitScriptDialog*>(d);
                         webkit_script_dialog_close(script);
                         webkit_script_dialog_unref(script);
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // FALSE means not decided here: the engine applies its default to responses. Each other path
    // returns TRUE after using or ignoring the decision, because a decision needs exactly one
    // answer.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // The program has one window, so a link or script asking for another opens nothing, whatever
    // its address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // The page moves only within the program's own pages. An external address leaves the view
    // where it is and goes to open_url(), whose failure is not reported to the page.
    switch (navigation_verdict(uri)) {
    case NavigationVerdict::show: webkit_policy_decision_use(decision); return TRUE;
    case NavigationVerdict::open_outside:
        webkit_policy_decision_ignore(decision);
        (void)self->app_.open_url(uri);
        return TRUE;
    case NavigationVerdict::refuse: break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkMainWindow::destroy() {
    // May run twice, once by hand and again from the destructor: each pointer and id is reset as
    // it is released, so the second run finds nothing to do. The timers and watches go first,
    // since their callbacks use `this`.
    cancel_reveal();
    close_events();
    ending_hung_page_ = false;
    outbox_.clear();
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        content_ = nullptr;
    }
    if (view_) {
        // Disconnected before the reference is given up: the container still holds the view, and a
        // signal from it would otherwise reach this object during the teardown or after it.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_unref(view_);
        view_ = nullptr;
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        // Also destroys an open script dialog, made to go with its parent. Its handlers still use
        // this object, so the window has to be destroyed while the object exists.
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        window_ = nullptr;
    }
}

gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    WindowEvent event(WindowEvent::Kind::close_requested);
    std::vector<std::function<void(Window&, WindowEvent&)>> handlers;
    {
        std::lock_guard lock(self->mutex_);
        // Called from a copy with the lock released, so that a handler may itself call
        // on_window_event() without deadlocking.
        handlers = self->handlers_;
    }
    for (auto& h : handlers) h(*self, event);
    // Nobody kept the window: like closing the last window, that ends the program.
    if (!event.close_prevented()) self->app_.exit(0);
    // TRUE stops GTK from destroying the window after a close request. The widget goes through
    // destroy() alone, which keeps window_ valid for a window that was kept.
    return TRUE;
}

CallOrigin GtkMainWindow::origin_of(WebKitURISchemeRequest* request) const {
    const char* referer = nullptr;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        referer = soup_message_headers_get_one(headers, "Referer");
    // The address is the one the view shows now, while the Referer names the document that sent
    // the request. call_origin() wants both local, so a request from a document already navigated
    // away from to an outside address is not local.
    const char* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return call_origin(config_.label, referer ? referer : "", shown ? shown : "");
}

namespace {

void finish_error(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// A size of -1 announces a stream of unknown length, as used for the events. The caller keeps its
// own reference to `stream` and must still release it.
void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* mime) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime);
    // set_http_headers() takes ownership of the headers, so they are not released here, unlike the
    // response.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_text(WebKitURISchemeRequest* request, std::string text) {
    // The text moves to the heap and the GBytes points into it without a copy. Its free function
    // deletes the string once the last reader of the stream is done, which may be well after this
    // function has returned.
    auto* body = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    finish_with(request, stream, size, "application/json");
    g_object_unref(stream);
}

// The request's body, held in memory by the engine.
std::string body_of(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return out;
    char chunk[16384];
    for (;;) {
        const gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
        // The end (0) and an error (-1) both stop the reading, and what had arrived is returned. A
        // request without a body gives an empty string.
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
    return out;
}

bool is_post(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    return method && std::string_view(method) == "POST";
}

}  // namespace

void GtkMainWindow::on_bridge_request(WebKitURISchemeRequest* request, std::string_view what) {
    // Any request from the view shows that its page is running, so this is noted before looking at
    // what it asks. on_page_check() reads and clears it.
    page_heard_ = true;
    const CallOrigin origin = origin_of(request);
    // A call goes to the bridge together with its origin, local or not, while the other requests
    // stop at the test below.
    if (what == "call" && is_post(request)) return handle_call(request, origin);
    // The event stream and the readiness belong to the program's own page.
    if (!origin.local) return finish_error(request, "Pont du host réservé aux pages du programme");
    if (what == "events") return open_events(request);
    if (what == "read" && is_post(request)) {
        // Text that is no number reads as 0 and an oversized one as the largest value. page_read()
        // takes either: it ignores a total below the last one and cuts one above what was written.
        outbox_.page_read(std::strtoull(body_of(request).c_str(), nullptr, 10));
        // When next() held back because the page had read too little, no watch is set on the
        // socket. This flush is what resumes the stream; without it the rest would wait for the
        // next event or ask.
        flush_events();
        return finish_text(request, "null");
    }
    if (what == "ready" && is_post(request)) {
        // The report can come before or after the engine's end of load, so both only set their
        // flag and leave the decision to page_ready().
        page_settled_ = true;
        page_ready();
        return finish_text(request, "null");
    }
    // Reached by an unknown name and also by a known one sent with the wrong method, such as a GET
    // of "read".
    finish_error(request, "Adresse du pont inconnue");
}

void GtkMainWindow::handle_call(WebKitURISchemeRequest* request, const CallOrigin& origin) {
    const std::string message = body_of(request);
    // The reply may come long after this handler has returned. The extra reference keeps the
    // request until the task below has finished it.
    g_object_ref(request);
    // Shared by all copies of the reply function, which may run on different threads. The exchange
    // lets one answer through; a second would finish a request whose reference is already given
    // back.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto send_reply = [request, answered](std::string reply) {
        if (answered->exchange(true)) return;
        run_on_main([request, reply = std::move(reply)]() mutable {
            finish_text(request, std::move(reply));
            g_object_unref(request);
        });
    };
    app_.bridge().handle(shared_from_this(), origin, message, std::move(send_reply));
}

// The newest stream wins: a page opens one per document, and what waited for
// an older one belonged to the document that read it.
void GtkMainWindow::open_events(WebKitURISchemeRequest* request) {
    // Closing comes first and the queue is cleared with it: a frame half written to the old stream
    // cannot go on in the new one, where its remainder would read as a broken line.
    if (events_fd_ >= 0) {
        close_events();
        outbox_.clear();
    }
    // The page's side reads fds[0] and the host writes to fds[1]. Close-on-exec keeps child
    // processes from inheriting either end, as a copy of the reading end would hide that the page
    // had stopped reading.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return finish_error(request, "Flux d'événements indisponible");
    // Our end alone is made non-blocking, so a full socket cannot stall the event loop.
    g_unix_set_fd_nonblocking(fds[1], TRUE, nullptr);
    events_fd_ = fds[1];
    // TRUE hands the descriptor to the stream, which closes it when it is closed or released. That
    // close is how flush_events() learns that the document is gone.
    GInputStream* stream = g_unix_input_stream_new(fds[0], TRUE);
    finish_with(request, stream, -1, "text/plain; charset=utf-8");
    g_object_unref(stream);
    // The relay counts from zero for each document, so the host's counts restart too. Frames
    // queued before the stream opened are kept and follow the opening newline, which the relay
    // counts as a byte read but does not dispatch.
    outbox_.new_stream();
    // The engine hands the response to the page with its first bytes.
    outbox_.push_front("\n");
    flush_events();
    page_watch_looks_.restart();
    // close_events() removes the timer, so it is set again with each stream, and not at all when
    // the developer tools are on.
    if (page_watch_ && !page_check_) page_check_ = g_timeout_add(kPageLookMs, on_page_check, this);
}

gboolean GtkMainWindow::on_page_check(gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // Read and cleared together, so a request counts for one look and the page has to be heard
    // again before the next.
    const bool heard = std::exchange(self->page_heard_, false);
    // A page with no event stream is not watched: it has nothing to answer.
    if (self->events_fd_ < 0) {
        self->page_watch_looks_.restart();
        return G_SOURCE_CONTINUE;
    }
    // The look weighs three things: whether the page was heard, whether it waits on the user in a
    // script dialog, and whether it owes an answer to what was written.
    switch (self->page_watch_looks_.look(heard, self->script_dialogs_ > 0, self->outbox_.owes_answer())) {
        case PageWatch::Step::wait:
            return G_SOURCE_CONTINUE;
        case PageWatch::Step::ask:
            // ask() only queues the line, and the flush writes it. If the socket is full, the line
            // waits with the rest.
            self->outbox_.ask();
            self->flush_events();
            return G_SOURCE_CONTINUE;
        case PageWatch::Step::end:
            break;
    }
    // Returning G_SOURCE_REMOVE ends this timer. The id is cleared first, or close_events(),
    // reached through end_hung_page(), would remove the same source.
    self->page_check_ = 0;
    self->end_hung_page();
    return G_SOURCE_REMOVE;
}

void GtkMainWindow::end_hung_page() {
    fmt::print(stderr, "Fenêtre : la page ne répond plus ({} s sans réponse) ; son processus est arrêté et la page "
                       "rechargée\n",
               kPageHungLooks * kPageLookMs / 1000);
    close_events();
    outbox_.clear();
    // Set before the process is ended: on_web_process_terminated() reads it to tell this end from
    // others, and then reloads the page.
    ending_hung_page_ = true;
    webkit_web_view_terminate_web_process(view_);
}

// Writes until the outbox has nothing to give, the socket is full or the reader is gone. Each turn
// asks next() again, because the view it gave is stale after sent(): if 300 of 1000 bytes were
// taken, the next view starts at byte 300.
void GtkMainWindow::flush_events() {
    while (events_fd_ >= 0) {
        const std::string_view bytes = outbox_.next();
        if (bytes.empty()) return;
        // Without MSG_NOSIGNAL, writing to a stream the page has closed would raise SIGPIPE, which
        // ends the process by default. With it, the call fails with EPIPE and leads to the
        // clean-up at the end of the loop.
        const ssize_t n = ::send(events_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outbox_.sent(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is full. One watch is enough however many events are pushed meanwhile, so a
        // second is not added.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!events_watch_)
                events_watch_ = g_unix_fd_add(events_fd_, G_IO_OUT, +[](gint, GIOCondition, gpointer data) -> gboolean {
                    auto* self = static_cast<GtkMainWindow*>(data);
                    // Forgotten before flushing, so that a socket filling up again can set a new
                    // watch. Left in place, the old id would block that, and the stream would
                    // stall once this source is removed.
                    self->events_watch_ = 0;
                    self->flush_events();
                    return G_SOURCE_REMOVE;
                }, this);
            return;
        }
        // Nobody reads any more: the document is gone, and its events with it.
        close_events();
        outbox_.clear();
    }
}

// One frame for each message the bridge makes for this window's resync event. If there is none the
// text is empty, and next() goes straight on to the waiting frames.
std::string GtkMainWindow::resync_frames() const {
    std::string out;
    for (const std::string& message : app_.bridge().messages_for(this, kResyncEvent, "null"))
        out += event_frame(message);
    return out;
}

// Ends the stream but leaves the queue alone: callers that give up the document also clear the
// outbox.
void GtkMainWindow::close_events() {
    // The watch goes before the descriptor is closed. Otherwise it would go on polling a number
    // that the system may already have given to another file.
    if (events_watch_) g_source_remove(events_watch_);
    events_watch_ = 0;
    if (page_check_) g_source_remove(page_check_);
    page_check_ = 0;
    if (events_fd_ >= 0) ::close(events_fd_);
    events_fd_ = -1;
}

void GtkMainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // These three describe one document, so a page loaded later must earn them again.
    if (event == WEBKIT_LOAD_STARTED) self->load_finished_ = self->load_failed_ = self->page_settled_ = false;
    // A new document: the listeners of the old one are gone with it, and so
    // is what waited for a stream it never opened.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The new document registers its listeners afresh. Entries left from the old one would
        // send events to callback ids that the new page does not know, or that it uses for
        // something else.
        self->app_.bridge().forget(self);
        // If the old stream is still open its queue is left here, and is cleared when the new
        // document opens its own stream or when a write finds the reader gone.
        if (self->events_fd_ < 0) self->outbox_.clear();
    }
    // Also after a failed load: its error page is what there is to show.
    if (event == WEBKIT_LOAD_FINISHED) {
        self->load_finished_ = true;
        self->page_ready();
    }
}

gboolean GtkMainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    // FALSE lets the engine show its error page. That page carries no relay to report readiness,
    // so this flag stands in for the report in page_ready().
    static_cast<GtkMainWindow*>(data)->load_failed_ = true;
    return FALSE;
}

// This builds script values here, which starts the script engine in this
// process: the tests' page driver asks for it, the program's own paths never.
void GtkMainWindow::call_script(std::string body, std::function<void(Result<std::string>)> done) {
    auto weak = weak_from_this();
    run_on_main([weak, body = std::move(body), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self || !self->view_) return done(fail("Fenêtre fermée"));
        // The C interface carries one pointer, so the callback moves to the heap; the completion
        // below takes it back and frees it on each of its paths.
        auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
        // The text runs as the body of an async function: `return 1 + 1` answers "2", and a
        // promise is awaited before the answer is given.
        webkit_web_view_call_async_javascript_function(
            self->view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> cb(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    std::string text = error ? error->message : "échec du script";
                    if (error) g_error_free(error);
                    return (*cb)(fail(text));
                }
                // JSON has no undefined, so a script that returns nothing answers "null", as does
                // a value that cannot be turned into JSON. The caller can parse any successful
                // answer.
                std::string out = "null";
                if (!jsc_value_is_undefined(value)) {
                    if (char* json = jsc_value_to_json(value, 0)) {
                        out = json;
                        g_free(json);
                    }
                }
                g_object_unref(value);
                (*cb)(std::move(out));
            },
            pending);
    });
}

// ---- application ----

void GtkApp::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path).starts_with(kBridgePath)) {
        // The bridge answers the main window's own view; a bridge request from any other view gets
        // an error. During start(), main_ is set before the page begins to load.
        if (self->main_ && self->main_->view() == webkit_uri_scheme_request_get_web_view(request))
            return self->main_->on_bridge_request(request, std::string_view(path).substr(kBridgePath.size()));
        return finish_error(request, "Pont du host indisponible");
    }
    // A request without a path is served as "/". A context without an asset function answers each
    // path as not found.
    auto asset = self->context_.assets ? self->context_.assets(path ? path : "/")
                                       : Result<AssetReply>(fail("asset not found"));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // As in finish_text(), the body moves to the heap and lives until the engine has read it. Here
    // the type comes from the asset, and no caching rule is set.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy travels with each asset the scheme serves. An empty one adds no header, which
    // leaves the pages without a policy from the host.
    if (!self->context_.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", self->context_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Builds in the order of need: the bridge before a page can call it, the scheme before the window
// loads from it, and the window before setup, which may look it up.
Status GtkApp::start() {
    // The bridge gets the app as a weak reference, since the app owns the bridge and a strong one
    // would keep both alive forever. The handle is null once the app is going away.
    bridge_ = std::make_shared<Bridge>(BridgeConfig{
        .info = context_.info,
        .access = context_.access,
        .commands = definition_.commands,
        .plugins = definition_.plugins,
        .app = [weak = weak_from_this()]() -> AppHandle { return weak.lock(); },
    });

    // The condition covers both settings: either one gives a context that keeps its web data in
    // memory, gone when the program ends.
    web_context_ = options_.ephemeral_web_data || context_.main_window.incognito ? webkit_web_context_new_ephemeral()
                                                                               : webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), on_asset_request, this,
                                           nullptr);
    // Registered on the context before any view exists. Marked secure, the scheme's pages are not
    // treated as insecure content, and marked for CORS, the scheme can be reached by the relay's
    // fetch().
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());

    main_ = std::make_shared<GtkMainWindow>(*this, context_.main_window, options_.reveal_wait);
    main_->create(web_context_, bridge_script(kPageTransport, context_.page_config));
    if (context_.default_window_icon) {
        const Icon& icon = *context_.default_window_icon;
        // Four bytes a pixel: a 32 by 32 icon needs 4096 bytes. The product is computed in
        // std::size_t, so large sides do not overflow a narrower type. An icon with a zero side or
        // too few bytes is skipped without an error.
        if (icon.rgba.size() >= std::size_t{icon.width} * icon.height * 4 && icon.width && icon.height) {
            // Nothing is copied: the pixbuf reads the pixels in context_, which must not change
            // while the window shows the icon.
            GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                          int(icon.height), int(icon.width * 4));
            g_bytes_unref(bytes);
            gtk_window_set_icon(main_->widget(), pixbuf);
            g_object_unref(pixbuf);
        }
    }
    if (definition_.setup) {
        // Setup runs with the window built and its page asked for, but before the loop. A failure
        // here ends the run with setup's error, and the loop does not start.
        if (auto ok = definition_.setup(*this); !ok) return ok;
    }
    return {};
}

int GtkApp::loop() {
    // An exit carried out before this point has found no loop to quit. Starting one now would
    // leave the program running after it was told to end.
    if (!exit_requested_) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        // Cleared after the last unref, so that a late exit() tests a null pointer and not a freed
        // loop.
        loop_ = nullptr;
    }
    return exit_code_;
}

class GtkShell final : public Shell {
public:
    explicit GtkShell(GtkShellOptions options) : options_(options) {}

    Result<int> run(AppDefinition definition, ShellContext context) override {
        // Set before GTK starts, which derives the window class from it. A name already set is
        // kept.
        if (!g_get_prgname()) g_set_prgname("tolvaranix-host");
        // The checking form returns FALSE without a display, where gtk_init() would end the
        // process. The caller gets an error that names the display tried.
        if (!gtk_init_check(nullptr, nullptr)) {
            const char* display = std::getenv("DISPLAY");
            return fail(fmt::format("Impossible d'ouvrir l'affichage graphique (DISPLAY={}) : le host a besoin "
                                    "d'une session de bureau",
                                    display && *display ? display : "non défini"));
        }
        // Marked before anything is built, because the code below relies on run_on_main() knowing
        // the event loop's thread.
        mark_main_thread();
        // Needs the open display, and reads `definition` before the next line moves it away.
        watch_display_loss(definition.display_lost);
        auto app = std::make_shared<GtkApp>(std::move(definition), std::move(context), options_);
        if (auto ok = app->start(); !ok) return fail(ok.error());
        return app->loop();
    }

private:
    GtkShellOptions options_;
};

}  // namespace

bool is_local_page(std::string_view uri) {
    if (!uri.starts_with(kAssetOrigin)) return false;
    std::string_view rest = uri.substr(kAssetOrigin.size());
    // The prefix alone is not enough: a longer host name that merely begins with the origin leaves
    // a rest such as ".example/" and is refused. The bare origin, or one followed by a path, a
    // query or a fragment, is accepted.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// A call is local only when its Referer, which the engine sets from the
// calling document and a page may drop but never choose, is one of the
// program's pages, and the view it came from shows one of them too: a call
// without one, or from any other address, is not local.
CallOrigin call_origin(std::string_view label, std::string_view referer, std::string_view shown) {
    // Both addresses must be local: an empty Referer, or an outside page shown in the view, is
    // enough to make the call not local.
    const bool local = is_local_page(referer) && is_local_page(shown);
    return CallOrigin{std::string(label), std::string(label), local, std::string(referer)};
}

NavigationVerdict navigation_verdict(std::string_view uri) {
    if (is_local_page(uri)) return NavigationVerdict::show;
    // Tested second, so the program's own pages are settled before the external check is asked. An
    // address that neither accepts is refused.
    if (check_external_url(uri)) return NavigationVerdict::open_outside;
    return NavigationVerdict::refuse;
}

std::unique_ptr<Shell> make_gtk_shell(GtkShellOptions options) { return std::make_unique<GtkShell>(options); }

}  // namespace tolvaranix::platform
