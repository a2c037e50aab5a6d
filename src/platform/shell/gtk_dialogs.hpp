// Native file dialogs and message boxes (GtkFileChooserNative: the desktop portal's dialog
// where there is one, GTK's own otherwise), shown without blocking: the
// answer comes through the callback once the user is done.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/shell/shell.hpp"

namespace tolvaranix::platform {

class GtkFileDialogs final : public FileDialogs {
public:
    // `parent` gives the window the dialog belongs to (may answer nullptr).
    explicit GtkFileDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    // Any thread; the dialog itself lives on the event loop.
    void show(FileDialogRequest request, FileDialogDone done) override;
    // A modal GtkMessageDialog; closing it counts as the negative answer.
    void message(MessageDialogRequest request, MessageDialogDone done) override;

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace tolvaranix::platform
