// Driving the real window from a start-up task's thread: scripts in the page,
// the tray's menu as GTK holds it, the GTK widgets of the window "main", and
// the run parts of a window test (the built-in context, a small dispatcher).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/window_host.hpp"
#include "lib/startup.hpp"
#include "lib/tray.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/main_thread.hpp"

namespace tolvaranix::testing {

using namespace std::chrono_literals;

inline std::string fmt_detail(const std::string& what, const std::string& seen) {
    return what + " : " + seen + "; ";
}

inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// Runs an async function body in the page and waits for its JSON result.
inline Result<std::string> in_page(const platform::AppHandle& app, std::string body,
                                   std::chrono::seconds deadline = 20s) {
    auto window = app->window("main");
    if (!window) return fail("pas de fenêtre main");
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    window->call_script(std::move(body), [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(deadline) != std::future_status::ready) return fail("le script n'a pas répondu");
    return future.get();
}

// The page's answer as text, or "ERREUR …".
inline std::string page_text(const platform::AppHandle& app, const std::string& body) {
    auto r = in_page(app, body);
    return r ? *r : "ERREUR " + r.error();
}

template <class F>
bool wait_until(F condition, std::chrono::milliseconds deadline = 20s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A loaded machine (several windows and browsers at once) may take a while
// to bring the first page up.
inline bool wait_for_page(const platform::AppHandle& app) {
    return wait_until(
        [&] {
            return page_text(app, "return document.readyState === 'complete' && !!window.__TOLVARANIX__ && "
                                  "document.getElementById('root')?.childElementCount > 0;") == "true";
        },
        90s);
}

// The tray's menu as labels, "-" for a separator; activates `activate` when given.
inline std::vector<std::string> tray_menu(const platform::AppHandle& app, const std::string& activate = "") {
    auto tray = std::dynamic_pointer_cast<platform::GtkTray>(app->tray_by_id(lib::kTrayId));
    if (!tray) return {};
    return platform::call_on_main<std::vector<std::string>>([tray, activate] {
               std::vector<std::string> out;
               GList* children = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
               for (GList* c = children; c; c = c->next) {
                   GtkWidget* item = GTK_WIDGET(c->data);
                   if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
                       out.emplace_back("-");
                       continue;
                   }
                   std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
                   out.push_back(label);
                   if (label == activate) gtk_menu_item_activate(GTK_MENU_ITEM(item));
               }
               g_list_free(children);
               return out;
           })
        .value_or(std::vector<std::string>{});
}

// The tooltip text as the status icon holds it.
inline std::string tray_tooltip_shown(const platform::AppHandle& app) {
    auto tray = std::dynamic_pointer_cast<platform::GtkTray>(app->tray_by_id(lib::kTrayId));
    if (!tray || !tray->status_icon()) return "";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return platform::call_on_main<std::string>([tray] {
               gchar* t = gtk_status_icon_get_tooltip_text(tray->status_icon());
               std::string out = t ? t : "";
               g_free(t);
               return out;
           })
        .value_or("");
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The GtkWindow of "main" (event loop thread only).
inline GtkWindow* main_gtk_window() {
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !found; t = t->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = GTK_WINDOW(t->data);
    }
    g_list_free(tops);
    return found;
}

inline WebKitWebView* main_web_view() {
    GtkWindow* w = main_gtk_window();
    return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
}

// A left click as GTK hands it to the web view: press then release at the
// point, in the view's own window coordinates, stamped `at_ms` on the event
// clock (the web view counts a double click by these times).
inline bool click_in_view(double x, double y, guint32 at_ms = GDK_CURRENT_TIME) {
    return platform::call_on_main<bool>([x, y, at_ms] {
               WebKitWebView* view = main_web_view();
               GdkWindow* window = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
               if (!window) return false;
               GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
               GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
               for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                   GdkEvent* event = gdk_event_new(type);
                   event->button.window = GDK_WINDOW(g_object_ref(window));
                   event->button.send_event = TRUE;
                   event->button.time = at_ms;
                   event->button.x = x;
                   event->button.y = y;
                   event->button.button = 1;
                   event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
                   if (pointer) gdk_event_set_device(event, pointer);
                   gtk_main_do_event(event);
                   gdk_event_free(event);
               }
               return true;
           })
        .value_or(false);
}

// What a look at the window found: something painted (more than one colour),
// the expected heading found by the page's own query, and no sideways
// scrolling. `detail` says what was off.
struct ScreenReport {
    bool painted = false;
    bool heading = false;
    bool fits = false;
    std::string detail;
    bool ok() const { return painted && heading && fits; }
};

// Waits for the page's fonts and two frames, saves the window's picture to
// `png` (when not empty) and checks it. `selector` is a CSS selector whose
// first match must read `heading` (trimmed).
inline ScreenReport check_screen(const platform::AppHandle& app, const std::string& selector, const std::string& heading,
                                 const std::filesystem::path& png = {}) {
    ScreenReport out;
    page_text(app, "await document.fonts.ready;"
                   "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    const std::string found = page_text(app, "return document.querySelector(" + nlohmann::json(selector).dump() +
                                                 ")?.textContent.trim() ?? null;");
    out.heading = found == nlohmann::json(heading).dump();
    const std::string widths =
        page_text(app, "return [document.documentElement.scrollWidth, window.innerWidth];");
    const auto w = nlohmann::json::parse(widths, nullptr, false);
    out.fits = w.is_array() && w.size() == 2 && w[0].is_number() && w[0].get<double>() <= w[1].get<double>();
    const std::string path = png.string();
    // A loaded machine may take a while to put the page's frame on screen:
    // capture again until something is drawn, within a generous limit.
    const auto capture = [&path] {
        return platform::call_on_main<long>([path]() -> long {
                             GtkWindow* window = main_gtk_window();
                             GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
                             if (!gdk) return -1;
                             // Window tests share one display: another test's window may lie over
                             // this one, and the picture is what the screen shows.
                             gdk_window_raise(gdk);
                             gdk_display_sync(gdk_window_get_display(gdk));
                             GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                                          gdk_window_get_height(gdk));
                             if (!shot) return -1;
                             if (!path.empty()) gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
                             const int sw = gdk_pixbuf_get_width(shot), sh = gdk_pixbuf_get_height(shot);
                             const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
                             const guchar* px = gdk_pixbuf_read_pixels(shot);
                             long differing = 0;
                             for (int y = 0; y < sh; ++y)
                                 for (int x = 0; x < sw; ++x) {
                                     const guchar* p = px + y * stride + x * n;
                                     if (p[0] != px[0] || p[1] != px[1] || p[2] != px[2]) ++differing;
                                 }
                             g_object_unref(shot);
                             return differing;
                         }).value_or(-1);
    };
    long colours = -1;
    for (const auto until = std::chrono::steady_clock::now() + 20s;;) {
        std::this_thread::sleep_for(200ms);
        colours = capture();
        if (colours > 0 || std::chrono::steady_clock::now() > until) break;
    }
    out.painted = colours > 0;
    if (!out.painted) out.detail += fmt_detail("capture vide ou d'une seule couleur", std::to_string(colours));
    if (!out.heading) out.detail += fmt_detail("titre", found);
    if (!out.fits) out.detail += fmt_detail("largeurs", widths);
    return out;
}

// Answers the window's own script dialogs in place of a person: each dialog,
// once shown, gets the next queued answer (none queued: refused) by a click
// on its "Confirmer" or "Annuler" button (an alert: its one button), and what
// it showed is kept. install() once, before the dialogs.
class ConfirmSeam {
public:
    struct Shown {
        std::string title;
        std::string message;
        std::vector<std::string> buttons;  // labels, left to right
    };

    bool install(const platform::AppHandle& app) {
        (void)app;
        return platform::call_on_main<bool>([this] {
                   const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
                   hook_ = g_signal_add_emission_hook(map, 0, &ConfirmSeam::on_map, this, nullptr);
                   return hook_ != 0;
               })
            .value_or(false);
    }
    void answer(bool yes) {
        std::lock_guard lock(mutex_);
        answers_.push_back(yes);
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& s : shown()) out.push_back(s.message);
        return out;
    }

private:
    static std::vector<GtkWidget*> buttons_of(GtkDialog* dialog) {
        std::vector<GtkWidget*> out;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* area = gtk_dialog_get_action_area(dialog);
        G_GNUC_END_IGNORE_DEPRECATIONS
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* c = children; c; c = c->next)
            if (GTK_IS_BUTTON(c->data)) out.push_back(GTK_WIDGET(c->data));
        g_list_free(children);
        return out;
    }

    static gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        GtkWidget* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        if (!GTK_IS_MESSAGE_DIALOG(widget) || std::string_view(gtk_widget_get_name(widget)) != platform::kScriptDialogName)
            return TRUE;
        auto* self = static_cast<ConfirmSeam*>(data);
        Shown seen;
        const char* title = gtk_window_get_title(GTK_WINDOW(widget));
        seen.title = title ? title : "";
        gchar* text = nullptr;
        g_object_get(widget, "text", &text, nullptr);
        seen.message = text ? text : "";
        g_free(text);
        for (GtkWidget* b : buttons_of(GTK_DIALOG(widget))) {
            const char* label = gtk_button_get_label(GTK_BUTTON(b));
            seen.buttons.emplace_back(label ? label : "");
        }
        bool yes = false;
        {
            std::lock_guard lock(self->mutex_);
            self->shown_.push_back(seen);
            if (!self->answers_.empty()) {
                yes = self->answers_.front();
                self->answers_.pop_front();
            }
        }
        // Clicked once the map is over, as a person would.
        const gint response = yes ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
        g_object_set_data(G_OBJECT(widget), "tlx-seam-response", GINT_TO_POINTER(response));
        g_idle_add(
            [](gpointer d) -> gboolean {
                auto* dialog = GTK_DIALOG(d);
                const gint wanted = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "tlx-seam-response"));
                GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, wanted);
                if (!button) button = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
                if (button) gtk_button_clicked(GTK_BUTTON(button));
                g_object_unref(dialog);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(widget));
        return TRUE;
    }

    gulong hook_ = 0;
    mutable std::mutex mutex_;  // guards: answers_, shown_
    std::deque<bool> answers_;
    std::vector<Shown> shown_;
};

// The built-in context with the shell's own view of it changed by `adjust`.
struct WindowRun {
    lib::StartupTasks tasks;
    platform::GtkShellOptions options{.tray = {}, .ephemeral_web_data = true};
    std::function<void(platform::ShellContext&)> adjust;
    // The window commands' handler; none: the small one below.
    platform::CommandHandler dispatch;
};

// Without a handler of the run's own, "get_default_data_dir" answers where the
// call came from ({"local", "url"}) and every other name is not found.
inline lib::RunParts window_parts(WindowRun run) {
    lib::RunParts parts;
    parts.shell = platform::make_gtk_shell(run.options);
    parts.create_context = [adjust = std::move(run.adjust)]() -> Result<platform::ShellContext> {
        auto context = app::create_app_context();
        if (!context) return fail(context.error());
        auto shell = commands::shell_context_of(std::move(*context));
        if (adjust) adjust(shell);
        return shell;
    };
    if (run.dispatch) {
        parts.dispatch = std::move(run.dispatch);
    } else {
        parts.dispatch = [](platform::Invocation call, platform::Responder r) {
            if (call.command != "get_default_data_dir") return r.reject(platform::command_not_found(call.command));
            r.resolve(nlohmann::json{{"local", call.origin.local}, {"url", call.origin.url}});
        };
    }
    parts.plugins = [](const platform::ShellContext& c) { return commands::host_plugins(c); };
    parts.setup.tasks = std::move(run.tasks);
    return parts;
}

}  // namespace tolvaranix::testing
