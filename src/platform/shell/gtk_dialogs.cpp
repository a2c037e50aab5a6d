/*
 * Shows file choosers and message boxes on the event loop and reports the user's answer through a
 * callback. show() and message() move the request and the callback into a task for run_on_main(),
 * which builds the dialog and connects its response signal to a heap copy of the callback. The
 * response handler takes that copy back, releases the dialog and then calls it, so each dialog is
 * answered by one response.
 */
#include "platform/shell/gtk_dialogs.hpp"

#include <filesystem>
#include <memory>

#include "platform/shell/main_thread.hpp"

namespace tolvaranix::platform {
namespace {

// Travels through the signal as a bare pointer; on_response() takes ownership back and frees it.
struct Pending {
    FileDialogRequest request;
    FileDialogDone done;
};

GtkFileChooserAction action_of(const FileDialogRequest& r) {
    if (r.mode == FileDialogRequest::Mode::save) return GTK_FILE_CHOOSER_ACTION_SAVE;
    return r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
}

std::string default_title(const FileDialogRequest& r) {
    if (r.mode == FileDialogRequest::Mode::save) return "Enregistrer";
    return r.directory ? "Choisir un dossier" : "Ouvrir";
}

// Without a place of its own a chooser opens on "Recent", where a typed
// path is refused and "Ouvrir" stays greyed: the home folder instead, until
// the request's path says otherwise.
void place_default_path(GtkFileChooser* chooser, const FileDialogRequest& r) {
    if (const char* home = g_get_home_dir(); home && *home) gtk_file_chooser_set_current_folder(chooser, home);
    if (!r.default_path || r.default_path->empty()) return;
    std::error_code ec;
    std::filesystem::path path(*r.default_path);
    // The error_code overloads keep an unreadable path from throwing inside the event loop; it
    // then counts as no directory.
    if (std::filesystem::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (r.mode == FileDialogRequest::Mode::save) {
        // For "/data/out/a.txt" with "/data/out" present, the chooser opens there and proposes
        // "a.txt". If the folder is missing, the home folder stays and the name is still proposed.
        if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        if (path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
        // A path that does not exist is ignored when opening, which leaves the chooser on the home
        // folder.
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::vector<std::string> paths;
    // Any other response, a cancel or a closed window, leaves `paths` empty: that is how the
    // caller learns of a refusal.
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            // The list and its strings both belong to the caller, so each is freed once copied.
            g_free(f->data);
        }
        g_slist_free(files);
    }
    // Gives up the reference held since gtk_file_chooser_native_new(), which no container owns.
    g_object_unref(dialog);
    pending->done(std::move(paths));
}

GtkMessageType message_type(MessageDialogRequest::Kind kind) {
    switch (kind) {
    case MessageDialogRequest::Kind::warning: return GTK_MESSAGE_WARNING;
    case MessageDialogRequest::Kind::error: return GTK_MESSAGE_ERROR;
    case MessageDialogRequest::Kind::info: break;
    }
    return GTK_MESSAGE_INFO;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageDialogDone> done(static_cast<MessageDialogDone*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*done)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
}

}  // namespace

void GtkFileDialogs::message(MessageDialogRequest request, MessageDialogDone done) {
    run_on_main([parent = parent_, request = std::move(request), done = std::move(done)]() mutable {
        using B = MessageDialogRequest::Buttons;
        // The text goes in as an argument of "%s", so a percent sign in it is not read as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(parent ? parent() : nullptr, GTK_DIALOG_MODAL,
                                                   message_type(request.kind), GTK_BUTTONS_NONE, "%s",
                                                   request.message.c_str());
        if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
        const bool yes_no = request.buttons == B::yes_no;
        // A request with the single button gets no refusing button; closing its box still answers
        // false.
        if (request.buttons != B::ok) {
            std::string cancel = request.cancel_label.value_or(yes_no ? "Non" : "Annuler");
            gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
        }
        std::string ok = request.ok_label.value_or(yes_no ? "Oui" : "OK");
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
        auto* pending = new MessageDialogDone(std::move(done));
        g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
        gtk_widget_show_all(dialog);
    });
}

void GtkFileDialogs::show(FileDialogRequest request, FileDialogDone done) {
    run_on_main([parent = parent_, request = std::move(request), done = std::move(done)]() mutable {
        std::string title = request.title ? *request.title : default_title(request);
        const bool save = request.mode == FileDialogRequest::Mode::save;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent ? parent() : nullptr, action_of(request), save ? "_Enregistrer" : "_Ouvrir", "_Annuler");
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // Multiple selection applies to opening, the overwrite question to saving.
        if (!save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        for (const DialogFilter& f : request.filters) {
            // The new filter's floating reference is taken by the chooser, so there is nothing to
            // unref here.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // Must come before `request` is moved into Pending below.
        place_default_path(chooser, request);
        auto* pending = new Pending{std::move(request), std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

}  // namespace tolvaranix::platform
