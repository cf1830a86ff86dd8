#pragma once

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Result.h"
#include "common/Uuid.h"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace Quill {

// A new, empty file in a private folder of ours (never the shared temporary folder, where another user could plant a
// link for the tool to write through), created exclusively before the tool writes it; removed when done.
class CaptureFile {
public:
    // "shot-<uuid>.png".
    static Result<CaptureFile> create() { return create_named(fmt::format("shot-{}.png", uuid_v4())); }
    // A file of that name; fails when the name is taken.
    static Result<CaptureFile> create_named(std::string_view name)
    {
        auto folder = TRY(private_runtime_dir()) / "shots";
        TRY(ensure_private_dir(folder));
        auto path = folder / name;
        // Reached from the runtime folder without following a link on the way.
        auto confined = ConfinedPath::in_root(folder, name);
        if (!confined)
            return fail(fmt::format("{}: {}", path.string(), confined.error().text));
        auto fd = confined_open_new_file(*confined, 0600);
        if (!fd)
            return fail(fmt::format("{}: {}", path.string(), fd.error().text));
        ::close(*fd);
        return CaptureFile(std::move(path));
    }
    CaptureFile(CaptureFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    CaptureFile(CaptureFile const&) = delete;
    CaptureFile& operator=(CaptureFile const&) = delete;
    ~CaptureFile()
    {
        if (m_path.empty())
            return;
        if (auto confined = ConfinedPath::in_root(m_path.parent_path(), m_path.filename()))
            (void)confined_remove_file(*confined);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    explicit CaptureFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

} // namespace Quill
