#pragma once

#include "platform/FileDialog.h"
#include "platform/MainThreadWait.h"
#include "platform/Shell.h"

namespace Quill::Platform {

// The GTK file chooser, shown on the main thread for a caller on any other thread, which waits for the user.
class GtkFileDialog final : public FileDialog {
public:
    explicit GtkFileDialog(ShellHost& shell)
        : m_shell(shell)
    {
    }
    Result<std::optional<std::filesystem::path>> choose_file(OpenFileOptions const& options) override;
    Result<std::optional<std::filesystem::path>> choose_folder(std::string const& prompt) override;
    Result<std::vector<std::filesystem::path>> choose_files(std::string const& prompt) override;
    Result<std::optional<std::filesystem::path>> choose_save_path(SaveFileOptions const& options) override;

private:
    ShellHost& m_shell;
};

// Keeps the default GLib main context turning while a synchronous command waits, so windows repaint and the hang
// watchdog's heartbeat goes on. A caller that cannot own that context blocks instead.
class GlibMainThreadWait final : public MainThreadWait {
public:
    void run_until(std::function<bool()> const& done) override;
    void wake() override;

private:
    BlockingMainThreadWait m_fallback;
};

} // namespace Quill::Platform
