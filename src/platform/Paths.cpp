#include "platform/Paths.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/UserPath.h"
#include "platform/ProductFolder.h"

#include <algorithm>

namespace Quill::Platform {

namespace fs = std::filesystem;

std::optional<fs::path> executable_dir()
{
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.empty())
        return std::nullopt;
    return self.parent_path();
}

std::optional<fs::path> PathResolver::app_resource_dir() const
{
    auto dir = executable_dir();
    if (!dir)
        return std::nullopt;
    auto resources = (*dir / ".." / "share" / "quillstrand").lexically_normal();
    std::error_code error;
    if (!fs::is_directory(resources, error))
        return std::nullopt;
    return resources;
}

static Result<fs::path> home_or_fail()
{
    auto home = home_dir();
    if (home.empty() || !home.is_absolute())
        return fail("没有可用的主目录（HOME 未设置或不是绝对路径）");
    return home;
}

static Result<fs::path> base_dir(char const* variable, char const* fallback_below_home)
{
    if (auto value = env_text(variable); value && !value->empty() && value->front() == '/')
        return fs::path(*value);
    auto home = TRY(home_or_fail());
    return home / fallback_below_home;
}

Result<fs::path> XdgPathResolver::app_data_dir() const
{
    return TRY(base_dir("XDG_DATA_HOME", ".local/share")) / APP_IDENTIFIER;
}
Result<fs::path> XdgPathResolver::app_config_dir() const
{
    return TRY(base_dir("XDG_CONFIG_HOME", ".config")) / APP_IDENTIFIER;
}
Result<fs::path> XdgPathResolver::app_cache_dir() const
{
    return TRY(base_dir("XDG_CACHE_HOME", ".cache")) / APP_IDENTIFIER;
}
Result<fs::path> XdgPathResolver::app_log_dir() const
{
    return TRY(base_dir("XDG_STATE_HOME", ".local/state")) / APP_IDENTIFIER / "logs";
}

Result<fs::path> user_pictures_base(PathResolver const& paths)
{
    auto base = paths.document_dir();
    if (!base)
        base = paths.picture_dir();
    if (!base)
        base = paths.app_data_dir();
    return base;
}

// The path with its links resolved as far as it exists, else as spelt.
static fs::path resolved_or_spelt(fs::path const& path)
{
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

bool covers_home_folder(fs::path const& folder)
{
    auto home = home_dir();
    if (home.empty())
        return false;
    auto resolved = resolved_or_spelt(folder);
    if (resolved == resolved.root_path())
        return true;
    // Compared once, both sides resolved: a folder spelt below the home folder may still lead above it.
    return path_within(resolved, resolved_or_spelt(home));
}

Result<fs::path> xdg_user_dir(char const* key, char const* fallback)
{
    auto home = TRY(home_or_fail());
    auto config = TRY(base_dir("XDG_CONFIG_HOME", ".config"));
    // Another program's file of a few hundred bytes, read on the main thread by synchronous commands: a pipe there
    // is refused without waiting for a writer, and a file over the bound reads as absent.
    auto const text = read_file_bytes(config / "user-dirs.dirs", USER_DIRS_MAX_BYTES);
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    std::string const prefix = std::string(key) + "=";
    while (!rest.empty()) {
        auto const end = std::min(rest.find('\n'), rest.size());
        auto const line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.starts_with(prefix))
            continue;
        std::string value(line.substr(prefix.size()));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = home.string() + value.substr(5);
        // A user folder is a place the assistant may change without asking: the home folder, or a folder holding
        // it, however spelt or linked ("$HOME/", "$HOME/a/..", "/", a link to either), would make the whole home
        // folder such a place.
        if (!value.empty() && value.front() == '/' && !covers_home_folder(fs::path(value)))
            return fs::path(value);
        break;
    }
    return home / fallback;
}

Result<fs::path> XdgPathResolver::document_dir() const
{
    return xdg_user_dir("XDG_DOCUMENTS_DIR", "Documents");
}
Result<fs::path> XdgPathResolver::download_dir() const
{
    return xdg_user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}
Result<fs::path> XdgPathResolver::picture_dir() const
{
    return xdg_user_dir("XDG_PICTURES_DIR", "Pictures");
}
Result<fs::path> XdgPathResolver::desktop_dir() const
{
    return xdg_user_dir("XDG_DESKTOP_DIR", "Desktop");
}
Result<fs::path> XdgPathResolver::music_dir() const
{
    return xdg_user_dir("XDG_MUSIC_DIR", "Music");
}
Result<fs::path> XdgPathResolver::video_dir() const
{
    return xdg_user_dir("XDG_VIDEOS_DIR", "Videos");
}

PathResolver const& default_path_resolver()
{
    static XdgPathResolver resolver;
    return resolver;
}

std::optional<std::filesystem::path> product_documents_dir()
{
    auto documents = default_path_resolver().document_dir();
    if (!documents)
        return std::nullopt;
    return *documents / "velmorune";
}

} // namespace Quill::Platform
