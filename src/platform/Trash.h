#pragma once

#include "common/Result.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quill::Platform {

// Moves an item into the user's Trash, where the desktop's file manager can restore it. It never deletes: a place
// without a usable Trash is a failure, whose text is the Trash facility's own.
class Trash {
public:
    virtual ~Trash() = default;
    virtual Result<void> trash(std::filesystem::path const& path) = 0;
};

// The freedesktop Trash through GIO: $XDG_DATA_HOME/Trash for the home folder's file system, $topdir/.Trash-$uid
// (or $topdir/.Trash/$uid) on other mounts.
class GioTrash final : public Trash {
public:
    Result<void> trash(std::filesystem::path const& path) override;
};

// The process's Trash (a GioTrash), for callers outside a command that were handed none.
Trash& default_trash();

// A Trash double: records every path, and answers success or a fixed failure text. It moves nothing.
class RecordingTrash final : public Trash {
public:
    explicit RecordingTrash(std::optional<std::string> failure = std::nullopt)
        : m_failure(std::move(failure))
    {
    }
    Result<void> trash(std::filesystem::path const& path) override
    {
        std::lock_guard lock(m_lock);
        m_trashed.push_back(path);
        if (m_failure)
            return fail(*m_failure);
        return {};
    }
    std::vector<std::filesystem::path> trashed() const
    {
        std::lock_guard lock(m_lock);
        return m_trashed;
    }

private:
    std::optional<std::string> m_failure;
    mutable std::mutex m_lock;
    std::vector<std::filesystem::path> m_trashed;
};

} // namespace Quill::Platform
