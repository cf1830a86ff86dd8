#include "platform/GtkDialogs.h"

#include <future>
#include <gtk/gtk.h>
#include <memory>

namespace Quill::Platform {

namespace {

// Every chosen path in the dialog's order; none when cancelled.
using Answer = Result<std::vector<std::filesystem::path>>;

enum class ChooserMode {
    OpenFile,
    OpenFiles,
    Folder,
    Save,
};

// What one chooser asks for: one file or several (with an optional image filter), a folder, or a path to save to.
struct ChooserRequest {
    OpenFileOptions options;
    ChooserMode mode { ChooserMode::OpenFile };
    SaveFileOptions save {};
};

GtkWidget* make_chooser(ChooserRequest const& request)
{
    auto const& options = request.options;
    auto action = request.mode == ChooserMode::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
        : request.mode == ChooserMode::Save           ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto* dialog = gtk_file_chooser_dialog_new(options.prompt.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
        request.mode == ChooserMode::Save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(
        GTK_FILE_CHOOSER(dialog), request.mode == ChooserMode::OpenFiles ? TRUE : FALSE);
    if (request.mode == ChooserMode::Save) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        if (!request.save.default_folder.empty())
            gtk_file_chooser_set_current_folder(chooser, request.save.default_folder.c_str());
        gtk_file_chooser_set_current_name(chooser, request.save.default_name.c_str());
    }
    if (options.images_only) {
        auto* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, "Images");
        gtk_file_filter_add_pixbuf_formats(filter);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    return dialog;
}

Answer answer_of(GtkWidget* dialog, int response)
{
    std::vector<std::filesystem::path> paths;
    if (response != GTK_RESPONSE_ACCEPT)
        return paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next)
        paths.emplace_back(static_cast<char const*>(item->data));
    g_slist_free_full(names, g_free);
    return paths;
}

struct Pending {
    std::promise<Answer> answer;
    bool answered { false };
    void give(Answer value)
    {
        if (answered)
            return;
        answered = true;
        answer.set_value(std::move(value));
    }
};

Answer choose_on_main_thread(ShellHost& shell, ChooserRequest const& request)
{
    if (shell.is_main_thread()) {
        if (!gdk_display_get_default())
            return fail("no display to show a file dialog on");
        auto* dialog = make_chooser(request);
        auto answer = answer_of(dialog, gtk_dialog_run(GTK_DIALOG(dialog)));
        gtk_widget_destroy(dialog);
        return answer;
    }
    // The dialog answers through its response signal so the main loop keeps serving everything else meanwhile.
    auto pending = std::make_shared<Pending>();
    auto future = pending->answer.get_future();
    bool posted = shell.post([pending, request] {
        if (!gdk_display_get_default()) {
            pending->give(fail("no display to show a file dialog on"));
            return;
        }
        auto* dialog = make_chooser(request);
        auto* holder = new std::shared_ptr<Pending>(pending);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
                pending->give(answer_of(GTK_WIDGET(dialog), response));
                gtk_widget_destroy(GTK_WIDGET(dialog));
            }),
            holder,
            +[](gpointer data, GClosure*) {
                auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
                // A dialog that goes away without an answer counts as cancelled.
                (*pending)->give(std::vector<std::filesystem::path>());
                delete pending;
            },
            GConnectFlags {});
        gtk_widget_show(dialog);
    });
    if (!posted)
        return fail("the application is exiting");
    try {
        return future.get();
    } catch (std::future_error const&) {
        // The shell dropped the work unrun: it is going away.
        return fail("the application is exiting");
    }
}

Result<std::optional<std::filesystem::path>> first_of(Answer answer)
{
    auto paths = TRY(std::move(answer));
    if (paths.empty())
        return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(paths.front()));
}

} // namespace

Result<std::optional<std::filesystem::path>> GtkFileDialog::choose_file(OpenFileOptions const& options)
{
    return first_of(choose_on_main_thread(m_shell, { options, ChooserMode::OpenFile }));
}

Result<std::optional<std::filesystem::path>> GtkFileDialog::choose_folder(std::string const& prompt)
{
    return first_of(choose_on_main_thread(m_shell, { { prompt, false }, ChooserMode::Folder }));
}

Result<std::vector<std::filesystem::path>> GtkFileDialog::choose_files(std::string const& prompt)
{
    return choose_on_main_thread(m_shell, { { prompt, false }, ChooserMode::OpenFiles });
}

Result<std::optional<std::filesystem::path>> GtkFileDialog::choose_save_path(SaveFileOptions const& options)
{
    return first_of(choose_on_main_thread(m_shell, { { options.prompt, false }, ChooserMode::Save, options }));
}

void GlibMainThreadWait::run_until(std::function<bool()> const& done)
{
    if (!g_main_context_acquire(nullptr)) {
        m_fallback.run_until(done);
        return;
    }
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
    g_main_context_release(nullptr);
}

void GlibMainThreadWait::wake()
{
    g_main_context_wakeup(nullptr);
    m_fallback.wake();
}

} // namespace Quill::Platform
