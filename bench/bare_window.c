/* The reference of bench_first_paint: a window holding one web view and one
 * small page, linked with GTK and WebKitGTK only, with the engine settings the
 * host's window uses (no GL compositor, the same size and background, web
 * data kept on disk). Shown at once; it runs until it is ended. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"></head>"
    "<body style=\"font:14px sans-serif;margin:24px\"><h1>Bienvenue</h1>"
    "<p>Une page de quelques lignes, pour mesurer le premier affichage.</p></body></html>";

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 2;
    WebKitWebContext* context = webkit_web_context_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const GdkRGBA white = {1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view, &white);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Fenêtre nue");
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 780);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
