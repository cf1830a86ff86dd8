#pragma once

#include "common/Result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quill::Platform {

// Hands items to the desktop: a file to its default application, a folder to the file manager, a link to the
// browser. The desktop starts the application and the call returns; nothing waits for it to end.
class Opener {
public:
    virtual ~Opener() = default;
    // An existing item by its absolute path.
    virtual Result<void> open_path(std::filesystem::path const& path) = 0;
    // A URL such as https://… or mailto:….
    virtual Result<void> open_url(std::string const& url) = 0;
    // Shows the item selected in the file manager; where no file manager offers that, opens its folder.
    virtual Result<void> reveal(std::filesystem::path const& path) = 0;
    // Starts the application of a desktop entry by its absolute path; a path that is no desktop entry opens as
    // open_path does.
    virtual Result<void> open_application(std::filesystem::path const& path) = 0;
};

// GIO: the default handler of the item's file:// URI (never a command line, so a name beginning with "-" is no
// option); revealing asks org.freedesktop.FileManager1.ShowItems on the session bus, else opens the parent folder.
class GioOpener final : public Opener {
public:
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> open_url(std::string const& url) override;
    Result<void> reveal(std::filesystem::path const& path) override;
    Result<void> open_application(std::filesystem::path const& path) override;
};

// The process's opener (a GioOpener), for callers outside a command that were handed none.
Opener& default_opener();

// An opener double: records each call as ("open", path), ("url", url), ("reveal", path) or ("app", path) and
// answers success or a fixed failure text.
class RecordingOpener final : public Opener {
public:
    struct Call {
        std::string kind;
        std::string target;
        bool operator==(Call const&) const = default;
    };

    explicit RecordingOpener(std::optional<std::string> failure = std::nullopt)
        : m_failure(std::move(failure))
    {
    }
    Result<void> open_path(std::filesystem::path const& path) override { return record("open", path.native()); }
    Result<void> open_url(std::string const& url) override { return record("url", url); }
    Result<void> reveal(std::filesystem::path const& path) override { return record("reveal", path.native()); }
    Result<void> open_application(std::filesystem::path const& path) override { return record("app", path.native()); }
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    Result<void> record(std::string kind, std::string target)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back({ std::move(kind), std::move(target) });
        if (m_failure)
            return fail(*m_failure);
        return {};
    }

    std::optional<std::string> m_failure;
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

} // namespace Quill::Platform
