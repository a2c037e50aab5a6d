#include "platform/shell/gtk_tray.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#if __has_include(<libayatana-appindicator/app-indicator.h>)
#include <libayatana-appindicator/app-indicator.h>
#define TLX_HAVE_INDICATOR 1
#else
#define TLX_HAVE_INDICATOR 0
#endif

#include <filesystem>
#include <set>

#include "platform/shell/main_thread.hpp"

// GtkStatusIcon is deprecated in GTK 3 but it is still the one way to sit in
// an XEmbed tray with a left click and a tooltip.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tolvaranix::platform {
namespace {

GdkPixbuf* pixbuf_of(const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t{icon.width} * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

#if TLX_HAVE_INDICATOR
// Where no indicator host is there, the indicator falls back on a status icon.
// The library's own fallback icon is not used: the code that builds it
// (libayatana-appindicator 0.5.92) walks the icon theme's search path with a
// loop that reads past the end of the array whenever the indicator has an
// icon folder, as ours does; under AddressSanitizer that read runs into
// unmapped memory and the host dies a few seconds after start. Our
// indicator type falls back on the tray's own status icon instead, shown
// again while no indicator host is there, with its clicks and tooltip.
struct TlxIndicator {
    AppIndicator parent;
};
struct TlxIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TlxIndicator, tlx_indicator, APP_INDICATOR_TYPE)

constexpr const char* fallback_icon_key = "tlx-status-icon";

void tlx_indicator_init(TlxIndicator*) {}

void tlx_indicator_class_init(TlxIndicatorClass* klass) {
    klass->parent_class.fallback = [](AppIndicator* indicator) -> GtkStatusIcon* {
        auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), fallback_icon_key));
        if (!icon) return nullptr;
        gtk_status_icon_set_visible(icon, TRUE);
        return GTK_STATUS_ICON(g_object_ref(icon));
    };
    klass->parent_class.unfallback = [](AppIndicator*, GtkStatusIcon* icon) {
        gtk_status_icon_set_visible(icon, FALSE);
        g_object_unref(icon);
    };
}
#endif

bool display_is_x11() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
#else
    return false;
#endif
}

}  // namespace

TrayBackend choose_tray_backend(bool status_icon_embedded, bool indicator_available) {
    if (status_icon_embedded || !indicator_available) return TrayBackend::status_icon;
    return TrayBackend::indicator;
}

GtkTray::GtkTray(App& app, TrayDefinition definition) : app_(app), definition_(std::move(definition)), id_(definition_.id), tooltip_(definition_.tooltip) {}

Result<std::shared_ptr<GtkTray>> GtkTray::create(App& app, TrayDefinition definition, TrayTimings timings) {
    std::set<std::string> ids;
    for (const MenuEntry& e : definition.menu) {
        if (e.separator) continue;
        if (e.id.empty() || !ids.insert(e.id).second) return fail("Menu du tray invalide : identifiant vide ou en double");
    }
    std::shared_ptr<GtkTray> tray(new GtkTray(app, std::move(definition)));
    tray->build_menu();
    tray->build_status_icon();
    if (!tray->status_icon_) return fail("icone tray introuvable");

    const bool x11 = display_is_x11();
    if (!x11 && TLX_HAVE_INDICATOR) {
        tray->fall_back_to_indicator();
    } else if (TLX_HAVE_INDICATOR) {
        // Give an XEmbed tray a moment to take the icon before falling back.
        auto* weak = new std::weak_ptr<GtkTray>(tray);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(timings.embed_grace.count()),
            [](gpointer data) -> gboolean {
                if (auto t = static_cast<std::weak_ptr<GtkTray>*>(data)->lock()) {
                    if (choose_tray_backend(t->embedded_.load(), true) == TrayBackend::indicator)
                        t->fall_back_to_indicator();
                }
                return G_SOURCE_REMOVE;
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkTray>*>(data); });
    }
    return tray;
}

GtkTray::~GtkTray() {
    if (status_icon_) {
        g_signal_handlers_disconnect_by_data(status_icon_, this);
        gtk_status_icon_set_visible(status_icon_, FALSE);
        g_object_unref(status_icon_);
    }
#if TLX_HAVE_INDICATOR
    if (indicator_) {
        g_signal_handlers_disconnect_by_data(indicator_, this);
        // An indicator kept alive elsewhere must not show the icon again.
        g_object_set_data(G_OBJECT(indicator_), fallback_icon_key, nullptr);
        g_object_unref(indicator_);
    }
#endif
    if (menu_) {
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }
}

void GtkTray::build_menu() {
    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const MenuEntry& entry : definition_.menu) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!entry.separator) {
            gtk_widget_set_sensitive(item, entry.enabled);
            g_object_set_data_full(G_OBJECT(item), "tlx-id", g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(on_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));
}

void GtkTray::build_status_icon() {
    GdkPixbuf* pixbuf = pixbuf_of(definition_.icon);
    if (!pixbuf) return;
    status_icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    // No gtk_status_icon_set_name: on an icon already realized it hides and
    // re-realizes the tray window, whose late map GDK then logs as a critical
    // thaw. The icon's window class is the program's name.
    gtk_status_icon_set_title(status_icon_, definition_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, definition_.tooltip.c_str());
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(status_icon_, TRUE);
    embedded_ = gtk_status_icon_is_embedded(status_icon_);
}

void GtkTray::fall_back_to_indicator() {
#if TLX_HAVE_INDICATOR
    if (indicator_) return;
    // The indicator wants its image as a file: a private copy of the icon.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/tolvaranix-host";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    GdkPixbuf* pixbuf = pixbuf_of(definition_.icon);
    std::string name = id_;
    bool saved = pixbuf && gdk_pixbuf_save(pixbuf, (dir + "/" + name + ".png").c_str(), "png", nullptr, nullptr);
    if (pixbuf) g_object_unref(pixbuf);
    if (!saved) return;
    auto* indicator = APP_INDICATOR(g_object_new(tlx_indicator_get_type(), "id", id_.c_str(), "category",
                                                 "ApplicationStatus", "icon-name", name.c_str(), "icon-theme-path",
                                                 dir.c_str(), nullptr));
    if (!indicator) return;
    if (status_icon_)
        g_object_set_data_full(G_OBJECT(indicator), fallback_icon_key, g_object_ref(status_icon_), g_object_unref);
    indicator_ = indicator;
    app_indicator_set_menu(indicator, menu_);
    app_indicator_set_title(indicator, tooltip().c_str());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<GtkTray*>(self)->indicator_connected_ = connected;
                     }),
                     this);
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
    backend_ = TrayBackend::indicator;
#endif
}

void GtkTray::set_tooltip(std::string text) {
    {
        std::lock_guard lock(mutex_);
        tooltip_ = text;
    }
    auto weak = weak_from_this();
    run_on_main([weak, text = std::move(text)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->status_icon_) gtk_status_icon_set_tooltip_text(self->status_icon_, text.c_str());
#if TLX_HAVE_INDICATOR
        if (self->indicator_) app_indicator_set_title(static_cast<AppIndicator*>(self->indicator_), text.c_str());
#endif
    });
}

std::string GtkTray::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

bool GtkTray::shown() const {
    // With the indicator and no indicator host, the status icon is back.
    if (backend_.load() == TrayBackend::indicator) return indicator_connected_.load() || embedded_.load();
    return embedded_.load();
}

gboolean GtkTray::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    TrayIconEvent e;
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::double_click : TrayIconEvent::Kind::click;
    e.button = event->button == 1 ? MouseButton::left : event->button == 3 ? MouseButton::right : MouseButton::middle;
    e.state = ButtonState::down;
    if (e.kind == TrayIconEvent::Kind::click && (e.button == MouseButton::right ||
                                                 (e.button == MouseButton::left && self->definition_.menu_on_left_click)))
        gtk_menu_popup_at_pointer(self->menu_, reinterpret_cast<GdkEvent*>(event));
    if (self->definition_.on_icon) self->definition_.on_icon(self->app_, e);
    return TRUE;
}

gboolean GtkTray::on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::click;
    e.button = event->button == 1 ? MouseButton::left : event->button == 3 ? MouseButton::right : MouseButton::middle;
    e.state = ButtonState::up;
    if (self->definition_.on_icon) self->definition_.on_icon(self->app_, e);
    return TRUE;
}

void GtkTray::on_embedded(GObject* object, GParamSpec*, gpointer data) {
    static_cast<GtkTray*>(data)->embedded_ = gtk_status_icon_is_embedded(GTK_STATUS_ICON(object));
}

void GtkTray::on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tlx-id"));
    if (id && self->definition_.on_menu) self->definition_.on_menu(self->app_, id);
}

}  // namespace tolvaranix::platform

G_GNUC_END_IGNORE_DEPRECATIONS
