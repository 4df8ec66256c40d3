/*
 * Shows GTK dialogs without blocking: a function builds the box, connects a response handler and
 * returns while the main loop goes on. The caller's callback travels through GTK's untyped signal
 * data as a heap object, made by `hold` and reclaimed by `take` in the matching handler. Each
 * handler reads the answer, releases the dialog and then runs the callback. Addresses go straight
 * to GLib's launcher, whose failure comes back as a Status.
 */
#include "shell/native_dialogs.h"

#include <gtk/gtk.h>

#include <memory>

namespace velmora::shell {

namespace {

template <typename Fn>
struct Pending {
    Fn done;
};

// Gives up ownership to a raw pointer; the object stays allocated until a handler passes it to
// `take`.
template <typename Fn>
gpointer hold(Fn fn) {
    return new Pending<Fn>{std::move(fn)};
}

// Fn must be the type given to `hold`, since gpointer carries no type to check. Call it once per
// pointer: the returned unique_ptr deletes the object.
template <typename Fn>
std::unique_ptr<Pending<Fn>> take(gpointer data) {
    return std::unique_ptr<Pending<Fn>>(static_cast<Pending<Fn>*>(data));
}

using FolderDone = std::function<void(std::optional<std::string>)>;
using YesNoDone = std::function<void(bool)>;
using MessageDone = std::function<void()>;

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto pending = take<FolderDone>(data);
    std::optional<std::string> chosen;
    // Cancelling or closing the chooser leaves `chosen` empty, which is how the callback learns
    // that nothing was picked.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    // Drops the reference pick_folder got from the constructor, so the path has to be read before
    // this.
    g_object_unref(dialog);
    pending->done(std::move(chosen));
}

void on_yes_no_response(GtkDialog* dialog, gint response, gpointer data) {
    auto pending = take<YesNoDone>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the box by its window button gives another response code and so counts as no.
    pending->done(response == GTK_RESPONSE_YES);
}

void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    auto pending = take<MessageDone>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->done();
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                          const std::string& text) {
    // "%s": the text is shown as it is, never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
        "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velmora Studio");
    return dialog;
}

}  // namespace

void pick_folder(GtkWindow* parent, const std::string& title, const std::optional<std::string>& default_path,
                 FolderDone done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (default_path && !default_path->empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), default_path->c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), hold<FolderDone>(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(GtkWindow* parent, const std::string& text, MessageDone done) {
    GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, text);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), hold<MessageDone>(std::move(done)));
    gtk_widget_show(dialog);
}

void ask_yes_no(GtkWindow* parent, const std::string& text, YesNoDone done) {
    GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text);
    g_signal_connect(dialog, "response", G_CALLBACK(on_yes_no_response), hold<YesNoDone>(std::move(done)));
    gtk_widget_show(dialog);
}

Status open_with_desktop(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The text is copied out before g_clear_error frees it.
        std::string message = error ? error->message : "unbekannter Fehler";
        g_clear_error(&error);
        return err("URL konnte nicht geöffnet werden: " + message);
    }
    return ok_status();
}

}  // namespace velmora::shell
