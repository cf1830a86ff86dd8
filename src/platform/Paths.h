#pragma once

#include "common/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Quill::Platform {

// Where the application keeps its per-user folders. The desktop shell hands one to the core; tests use the XDG
// resolver with HOME and XDG_* pointed at temporary folders, or a double that fails.
class PathResolver {
public:
    virtual ~PathResolver() = default;
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_config_dir() const = 0;
    virtual Result<std::filesystem::path> app_cache_dir() const = 0;
    virtual Result<std::filesystem::path> app_log_dir() const = 0;
    virtual Result<std::filesystem::path> document_dir() const = 0;
    virtual Result<std::filesystem::path> download_dir() const = 0;
    virtual Result<std::filesystem::path> picture_dir() const = 0;
    // The other user folders the file browser offers; a resolver that does not know them fails.
    virtual Result<std::filesystem::path> desktop_dir() const { return fail("no desktop folder"); }
    virtual Result<std::filesystem::path> music_dir() const { return fail("no music folder"); }
    virtual Result<std::filesystem::path> video_dir() const { return fail("no videos folder"); }
    // The application's own read-only resources (voice models): `<executable folder>/../share/quillstrand` when
    // that folder exists, else nothing.
    virtual std::optional<std::filesystem::path> app_resource_dir() const;
};

// Where the application keeps pictures it makes for the user: Documents, else Pictures, else its data folder;
// the last failure when none resolves.
Result<std::filesystem::path> user_pictures_base(PathResolver const& paths);

// The folder of the running executable, or nothing when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> executable_dir();

// The XDG base and user directories, read from the environment at every call.
class XdgPathResolver final : public PathResolver {
public:
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_config_dir() const override;
    Result<std::filesystem::path> app_cache_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    Result<std::filesystem::path> document_dir() const override;
    Result<std::filesystem::path> download_dir() const override;
    Result<std::filesystem::path> picture_dir() const override;
    Result<std::filesystem::path> desktop_dir() const override;
    Result<std::filesystem::path> music_dir() const override;
    Result<std::filesystem::path> video_dir() const override;
};

// The process's default resolver (an XdgPathResolver).
PathResolver const& default_path_resolver();

// True when `folder`, resolved through its links, is the home folder (resolved too), a folder holding it, or "/": no
// place of its own where the assistant may work without asking, since it would take in the whole home folder. A
// folder that cannot be resolved is judged by its spelling.
bool covers_home_folder(std::filesystem::path const& folder);

// ~/.config/user-dirs.dirs larger than this, or not a regular file, reads as absent.
inline constexpr std::uint64_t USER_DIRS_MAX_BYTES = 64 * 1024;
// A user folder from ~/.config/user-dirs.dirs ("XDG_DOCUMENTS_DIR" ...), else `fallback` under $HOME.
Result<std::filesystem::path> xdg_user_dir(char const* key, char const* fallback);

} // namespace Quill::Platform
