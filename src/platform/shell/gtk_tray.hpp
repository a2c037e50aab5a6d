// The tray icon of the GTK shell: a GtkStatusIcon (XEmbed tray) with its
// menu; where no XEmbed tray shows it (Wayland, or no tray host after a short
// grace period) an AppIndicator carries the same menu instead, without the
// left-click and the tooltip, which indicators do not have.
//
// Created and driven on the event loop's thread; set_tooltip(), tooltip() and
// shown() may be called from any thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

struct TrayTimings {
    // How long the status icon may wait for an XEmbed tray to take it.
    std::chrono::milliseconds embed_grace{3000};
};

enum class TrayBackend { status_icon, indicator };

// Which backend carries the icon once an XEmbed tray had its chance (at once
// on a display that is not X11, where no status icon is ever embedded).
TrayBackend choose_tray_backend(bool status_icon_embedded, bool indicator_available);

class GtkTray final : public TrayIcon, public std::enable_shared_from_this<GtkTray> {
public:
    // `app` outlives the tray (it owns it).
    static Result<std::shared_ptr<GtkTray>> create(App& app, TrayDefinition definition, TrayTimings timings = {});
    ~GtkTray() override;

    const std::string& id() const override { return id_; }
    void set_tooltip(std::string text) override;
    std::string tooltip() const override;
    bool shown() const override;

    // What the tray is made of, for the indicator and for tests.
    GtkMenu* menu() const { return menu_; }
    GtkStatusIcon* status_icon() const { return status_icon_; }
    TrayBackend backend() const { return backend_.load(); }

private:
    GtkTray(App& app, TrayDefinition definition);
    void build_menu();
    void build_status_icon();
    void fall_back_to_indicator();
    static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static void on_embedded(GObject*, GParamSpec*, gpointer self);
    static void on_item(GtkMenuItem* item, gpointer self);

    App& app_;
    TrayDefinition definition_;
    std::string id_;
    GtkMenu* menu_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;
    void* indicator_ = nullptr;  // AppIndicator*, when the fallback is in use
    std::atomic<TrayBackend> backend_{TrayBackend::status_icon};
    std::atomic<bool> embedded_{false};
    std::atomic<bool> indicator_connected_{false};
    mutable std::mutex mutex_;  // guards: tooltip_
    std::string tooltip_;
};

}  // namespace tolvaranix::platform
