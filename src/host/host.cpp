#include "host/host.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <uvix/history.h>
#include <uvix/operations.h>

#include "host/license_folder.h"
#include "host/os_version.h"
#include "host/scope.h"
#include "shell/call.h"

namespace velkor::host {

namespace {

using nlohmann::json;
using shell::Answer;
using shell::App;

constexpr const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

Answer text_answer(std::string_view text) { return {true, json(text).dump()}; }

// A box of the page's (a message or a question): it belongs to no window and runs without
// a nested loop; the call is answered from its response, with answer(response). Once it
// has gone, the main window has the keyboard focus back: with no window of its own to
// return to, a desktop without a window manager would leave it nowhere, and the page's
// control that had the focus is said again from there.
void show_box(const App& app, GtkWidget* dialog, shell::Reply reply, const char* (*answer)(gint response)) {
    struct Pending {
        shell::Reply reply;
        const App& app;
        const char* (*answer)(gint);
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& pending = *static_cast<Pending*>(data);
            pending.reply.resolve(pending.answer(response));
            const App& app = pending.app;
            gtk_widget_destroy(GTK_WIDGET(d));  // `pending` may go with it
            if (app.return_focus) app.return_focus();
        }),
        new Pending{std::move(reply), app, answer},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

GtkWidget* new_box(const App& app, GtkMessageType type, GtkButtonsType buttons, const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", app.product_name.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), app.product_name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shell::box_text(text).c_str());
    return dialog;
}

void show_message(const App& app, const json& args, shell::Reply reply) {
    const auto text = shell::string_arg(args, "message", "host.message");
    if (!text) return reply.send(text.rejection());
    show_box(app, new_box(app, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, *text), std::move(reply), [](gint) { return "null"; });
}

// A question with Cancel and one button that goes ahead (`accept`, with its mnemonic),
// answered true for that button and false for Cancel or a box closed any other way. Like
// the message box, it belongs to no window; Enter alone answers Cancel, so it never
// overwrites a board.
void ask(const App& app, const json& args, shell::Reply reply, const char* operation, const char* accept) {
    const auto text = shell::string_arg(args, "message", operation);
    if (!text) return reply.send(text.rejection());
    GtkWidget* dialog = new_box(app, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, *text);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    show_box(app, dialog, std::move(reply),
             [](gint response) { return response == GTK_RESPONSE_ACCEPT ? "true" : "false"; });
}

// The system's folder chooser; the chosen folder's licence files are read away from the
// window thread. Answered with the folder's files, or null when nothing was chosen.
void choose_license_folder(const App&, const json&, shell::Reply reply) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a folder of license files", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // The home folder to start from, not the list of recent files (which holds no folder).
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto& reply = *static_cast<shell::Reply*>(data);
            g_autofree gchar* folder =
                response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
            if (!folder) {
                reply.resolve("null");
            } else {
                std::thread([reply = std::move(reply), path = std::string(folder)]() mutable {
                    try {
                        reply.resolve(read_license_folder(path).dump(-1, ' ', false, json::error_handler_t::replace));
                    } catch (const std::exception& e) {
                        reply.reject(e.what());
                    }
                }).detach();
            }
            g_object_unref(dialog);
        }),
        new shell::Reply(std::move(reply)), [](gpointer data, GClosure*) { delete static_cast<shell::Reply*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The system's save dialog for the history as CSV, starting in the Downloads folder. The
// page names no path: the file goes only where the user chose, so the write scope of
// the page's own writes stays as it is. Answered with the file's path once written, null
// when nothing was chosen, or rejected with the reason the file could not be written.
void export_history(const App& app, const json&, shell::Reply reply) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Export the license history", nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                        app.download_dir ? app.download_dir->c_str() : g_get_home_dir());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "license-history.csv");
    struct Export {
        shell::Reply reply;
        std::filesystem::path state_folder;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto& job = *static_cast<Export*>(data);
            g_autofree gchar* file =
                response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
            if (!file) {
                job.reply.resolve("null");
            } else {
                std::thread([reply = std::move(job.reply), state = job.state_folder,
                             path = std::string(file)]() mutable {
                    const auto history = uvix::license_history(std::nullopt, {.state_folder = state});
                    if (!history.ok()) return reply.reject(history.message());
                    const auto& newest_first = history.value.entries;
                    const std::string csv = uvix::history_csv({newest_first.rbegin(), newest_first.rend()});
                    g_autoptr(GError) error = nullptr;
                    if (!g_file_set_contents(path.c_str(), csv.data(), static_cast<gssize>(csv.size()), &error))
                        return reply.reject(error->message);
                    reply.resolve(json(path).dump(-1, ' ', false, json::error_handler_t::replace));
                }).detach();
            }
            g_object_unref(dialog);
        }),
        new Export{std::move(reply), app.state_folder},
        [](gpointer data, GClosure*) { delete static_cast<Export*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

shell::CallTable operations(const App& app) {
    using shell::WorkerHandler;
    auto scope = std::make_shared<const Scope>(app.resource_dir, app.download_dir);
    return shell::CallTable({
        {"host.app_version", WorkerHandler([](const App& app, const json&) { return text_answer(app.version); })},
        {"host.os_arch", WorkerHandler([](const App&, const json&) { return text_answer(build_arch()); })},
        {"host.os_platform", WorkerHandler([](const App&, const json&) { return text_answer("linux"); })},
        {"host.os_version", WorkerHandler([](const App&, const json&) { return text_answer(os_version()); })},
        {"host.download_dir", WorkerHandler([](const App& app, const json&) -> Answer {
             const auto& dir = app.download_dir;
             if (!dir) return {false, "Path Error: unable to determine base dir path"};
             return text_answer(*dir == "/" ? *dir : *dir + "/");
         })},
        {"host.write_text_file", WorkerHandler([scope](const App&, const json& args) -> Answer {
             const auto path = shell::string_arg(args, "path", "host.write_text_file");
             if (!path) return path.rejection();
             const auto contents = shell::string_arg(args, "contents", "host.write_text_file");
             if (!contents) return contents.rejection();
             if (auto error = write_text_file(*scope, *path, *contents)) return {false, *error};
             return {true, "null"};
         })},
        {"host.message", shell::WindowHandler(show_message)},
        {"host.confirm", shell::WindowHandler([](const App& app, const json& args, shell::Reply reply) {
             ask(app, args, std::move(reply), "host.confirm", "_Restore");
         })},
        {"host.choose_license_folder", shell::WindowHandler(choose_license_folder)},
        {"host.export_history", shell::WindowHandler(export_history)},
        // Whether to program a licence file into a board other than the one its name names.
        {"host.confirm_program", shell::WindowHandler([](const App& app, const json& args, shell::Reply reply) {
             ask(app, args, std::move(reply), "host.confirm_program", "_Program");
         })},
    });
}

}  // namespace velkor::host
