#pragma once

#include "common/Result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quill::Platform {

struct OpenFileOptions {
    // The dialog's title or prompt.
    std::string prompt;
    // Offer image files only.
    bool images_only { false };
};

// What a save dialog offers: its prompt, the file name filled in and the folder it opens in.
struct SaveFileOptions {
    std::string prompt;
    std::string default_name;
    std::filesystem::path default_folder;
};

// The system's file dialog. The desktop shell installs the real one as a managed state; callers run it from a
// blocking-pool thread and the implementation shows it on the main thread, waiting for the user's answer.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // The chosen file; nothing when the user cancelled; an error text when no dialog could be shown.
    virtual Result<std::optional<std::filesystem::path>> choose_file(OpenFileOptions const& options) = 0;
    // The chosen folder, the dialog titled with `prompt`; nothing when cancelled; an error text as above.
    virtual Result<std::optional<std::filesystem::path>> choose_folder(std::string const& prompt) = 0;
    // The path to save to (the user confirmed replacing an existing file); nothing when cancelled; an error text as
    // above. A dialog that has no save form fails.
    virtual Result<std::optional<std::filesystem::path>> choose_save_path(SaveFileOptions const&)
    {
        return fail("no save dialog");
    }

    // The chosen files in the order the dialog gives them, several allowed, the dialog titled with `prompt`; none
    // when cancelled; an error text as above. By default one file through choose_file.
    virtual Result<std::vector<std::filesystem::path>> choose_files(std::string const& prompt)
    {
        auto chosen = TRY(choose_file({ .prompt = prompt, .images_only = false }));
        if (!chosen)
            return std::vector<std::filesystem::path>();
        return std::vector<std::filesystem::path> { std::move(*chosen) };
    }
};

// A dialog double for tests (files, folders and save paths alike): answers a fixed path, "cancelled", or a failure, and
// records what it was asked.
class ScriptedFileDialog final : public FileDialog {
public:
    static ScriptedFileDialog answering(std::filesystem::path path)
    {
        ScriptedFileDialog dialog;
        dialog.m_answer = std::optional<std::filesystem::path>(std::move(path));
        return dialog;
    }
    static ScriptedFileDialog answering_files(std::vector<std::filesystem::path> paths)
    {
        ScriptedFileDialog dialog;
        dialog.m_files = std::move(paths);
        return dialog;
    }
    static ScriptedFileDialog cancelled() { return ScriptedFileDialog(); }
    static ScriptedFileDialog failing(std::string text)
    {
        ScriptedFileDialog dialog;
        dialog.m_answer = fail(std::move(text));
        return dialog;
    }

    ScriptedFileDialog(ScriptedFileDialog const& other)
        : m_answer(other.m_answer)
        , m_files(other.m_files)
    {
    }

    Result<std::optional<std::filesystem::path>> choose_file(OpenFileOptions const& options) override
    {
        std::lock_guard lock(m_lock);
        m_asked.push_back(options);
        return m_answer;
    }

    Result<std::optional<std::filesystem::path>> choose_folder(std::string const& prompt) override
    {
        std::lock_guard lock(m_lock);
        m_folder_prompts.push_back(prompt);
        return m_answer;
    }

    Result<std::optional<std::filesystem::path>> choose_save_path(SaveFileOptions const& options) override
    {
        std::lock_guard lock(m_lock);
        m_save_asked.push_back(options);
        return m_answer;
    }

    Result<std::vector<std::filesystem::path>> choose_files(std::string const& prompt) override
    {
        std::lock_guard lock(m_lock);
        m_file_prompts.push_back(prompt);
        if (!m_answer)
            return std::unexpected(m_answer.error());
        return m_files;
    }

    std::vector<OpenFileOptions> asked() const
    {
        std::lock_guard lock(m_lock);
        return m_asked;
    }
    std::vector<std::string> folder_prompts() const
    {
        std::lock_guard lock(m_lock);
        return m_folder_prompts;
    }
    std::vector<SaveFileOptions> save_asked() const
    {
        std::lock_guard lock(m_lock);
        return m_save_asked;
    }

    std::vector<std::string> file_prompts() const
    {
        std::lock_guard lock(m_lock);
        return m_file_prompts;
    }

private:
    ScriptedFileDialog() = default;

    Result<std::optional<std::filesystem::path>> m_answer { std::optional<std::filesystem::path>() };
    mutable std::mutex m_lock;
    std::vector<OpenFileOptions> m_asked;
    std::vector<std::string> m_folder_prompts;
    std::vector<SaveFileOptions> m_save_asked;
    std::vector<std::filesystem::path> m_files;
    std::vector<std::string> m_file_prompts;
};

} // namespace Quill::Platform
