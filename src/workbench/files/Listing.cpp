#include "workbench/files/Listing.h"

#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "workbench/files/FileSystem.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

void to_json(Json& json, FileEntry const& entry)
{
    json = Json { { "name", entry.name }, { "path", entry.path }, { "isDir", entry.is_dir }, { "size", entry.size },
        { "modified", entry.modified }, { "hidden", entry.hidden } };
}

void to_json(Json& json, DirListing const& listing)
{
    json = Json { { "path", listing.path }, { "parent", listing.parent }, { "entries", listing.entries },
        { "truncated", listing.truncated }, { "total", listing.total } };
}

void to_json(Json& json, PlaceEntry const& place)
{
    json = Json { { "id", place.id }, { "path", place.path }, { "name", place.name } };
}

std::optional<std::int64_t> system_time_to_ms(std::int64_t seconds, std::uint32_t nanoseconds)
{
    if (nanoseconds >= 1'000'000'000u || seconds < 0)
        return std::nullopt;
    std::int64_t milliseconds = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t { 1000 }, &milliseconds)
        || __builtin_add_overflow(milliseconds, std::int64_t { nanoseconds / 1'000'000u }, &milliseconds))
        return std::nullopt;
    return milliseconds;
}

static std::optional<std::int64_t> modified_ms(struct stat const& info)
{
    return system_time_to_ms(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
}

std::string listing_sort_key(std::string_view name)
{
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? ascii_lower(name) : to_lower_full(name);
}

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Collected {
    FileEntry entry;
    std::string key;
};

std::string io_text(int error)
{
    return io_error(error).text();
}

} // namespace

ErrorOr<DirListing> list_directory(std::string_view path, bool include_hidden)
{
    auto expanded = expand_user_path(path);
    auto real = real_path(expanded);
    if (!real)
        return std::unexpected(
            Error::message(fmt::format("读不到这个目录：{}（{}）", path_text(expanded), io_text(real.error()))));
    auto info = stat_path(*real);
    if (!info)
        return std::unexpected(io_error(errno));
    auto real_text = path_text(*real);
    if (!S_ISDIR(info->st_mode))
        return std::unexpected(Error::message(fmt::format("{} 是一个文件，不是目录", real_text)));
    std::unique_ptr<DIR, DirCloser> dir(::opendir(real->c_str()));
    if (!dir)
        return std::unexpected(Error::message(fmt::format("读不到这个目录：{}（{}）", real_text, io_text(errno))));

    int dir_fd = ::dirfd(dir.get());
    std::vector<Collected> collected;
    std::uint64_t total = 0;
    while (true) {
        errno = 0;
        auto* read = ::readdir(dir.get());
        if (!read)
            break; // an entry that fails to be read ends nothing but the reading
        std::string_view raw(read->d_name);
        if (raw == "." || raw == "..")
            continue;
        ++total;
        bool hidden = raw.starts_with('.');
        if (hidden && !include_hidden)
            continue;
        Collected item;
        item.entry.name = utf8_lossy(raw);
        item.entry.path = path_text(join_name(*real, raw));
        item.entry.hidden = hidden;
        struct stat entry_info { };
        if (::fstatat(dir_fd, read->d_name, &entry_info, 0) == 0
            || ::fstatat(dir_fd, read->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) == 0) {
            item.entry.is_dir = S_ISDIR(entry_info.st_mode);
            item.entry.size = static_cast<std::uint64_t>(entry_info.st_size);
            item.entry.modified = modified_ms(entry_info);
        }
        item.key = listing_sort_key(item.entry.name);
        collected.push_back(std::move(item));
    }

    std::vector<Collected*> order;
    order.reserve(collected.size());
    for (auto& item : collected)
        order.push_back(&item);
    std::stable_sort(order.begin(), order.end(), [](Collected const* a, Collected const* b) {
        if (a->entry.is_dir != b->entry.is_dir)
            return a->entry.is_dir;
        return a->key < b->key;
    });

    DirListing listing;
    listing.path = real_text;
    if (*real != real->root_path())
        listing.parent = path_text(real->parent_path());
    listing.total = total;
    listing.truncated = order.size() > LISTING_LIMIT;
    auto kept = std::min(order.size(), LISTING_LIMIT);
    listing.entries.reserve(kept);
    for (std::size_t index = 0; index < kept; ++index)
        listing.entries.push_back(std::move(order[index]->entry));
    return listing;
}

PlaceEntry user_place_entry(std::string id, fs::path const& path)
{
    return { std::move(id), path_text(path), {} };
}

std::vector<PlaceEntry> user_places()
{
    struct Row {
        char const* id;
        char const* xdg_key;
        std::vector<char const*> names;
    };
    Row const rows[] = {
        { "desktop", "XDG_DESKTOP_DIR", { "Desktop" } },
        { "downloads", "XDG_DOWNLOAD_DIR", { "Downloads" } },
        { "documents", "XDG_DOCUMENTS_DIR", { "Documents" } },
        { "pictures", "XDG_PICTURES_DIR", { "Pictures" } },
        { "music", "XDG_MUSIC_DIR", { "Music" } },
        { "movies", "XDG_VIDEOS_DIR", { "Movies", "Videos" } },
    };
    auto home = home_dir();
    std::vector<PlaceEntry> places;
    for (auto const& row : rows) {
        std::vector<fs::path> candidates;
        if (auto xdg = Platform::xdg_user_dir(row.xdg_key, row.names.front()))
            candidates.push_back(*xdg);
        for (auto name : row.names)
            candidates.push_back(join_name(home, name));
        for (auto name : row.names)
            candidates.push_back(join_name(join_name(home, "OneDrive"), name));
        auto found = std::find_if(candidates.begin(), candidates.end(), is_folder);
        if (found != candidates.end())
            places.push_back(user_place_entry(row.id, *found));
    }
    return places;
}

std::vector<fs::path> VolumeRoots::default_roots()
{
    std::string user;
    if (auto* account = ::getpwuid(::geteuid()); account && account->pw_name)
        user = account->pw_name;
    else if (auto name = env_text("USER"))
        user = *name;
    std::vector<fs::path> roots;
    if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
        roots.push_back(join_name("/run/media", user));
        roots.push_back(join_name("/media", user));
    }
    roots.push_back("/mnt");
    return roots;
}

std::vector<PlaceEntry> mounted_volumes(VolumeRoots const& roots)
{
    struct Volume {
        std::string name;
        std::string key;
        fs::path path;
    };
    std::vector<Volume> volumes;
    for (auto const& root : roots.roots) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
        if (!dir)
            continue;
        while (auto* read = ::readdir(dir.get())) {
            std::string_view raw(read->d_name);
            if (raw == "." || raw == "..")
                continue;
            auto path = join_name(root, raw);
            if (!is_folder(path) || raw.starts_with('.'))
                continue;
            auto name = utf8_lossy(raw);
            auto key = listing_sort_key(name);
            volumes.push_back({ std::move(name), std::move(key), std::move(path) });
        }
    }
    std::stable_sort(volumes.begin(), volumes.end(), [](Volume const& a, Volume const& b) { return a.key < b.key; });
    std::vector<PlaceEntry> places;
    for (auto const& volume : volumes) {
        auto lower = ascii_lower(volume.name);
        if (lower.starts_with("dmg.") || lower == "recovery" || lower.starts_with("com.apple.timemachine"))
            continue;
        places.push_back({ "volume", path_text(volume.path), volume.name });
    }
    return dedup_places(places);
}

std::vector<PlaceEntry> dedup_places(std::vector<PlaceEntry> const& places)
{
    std::set<std::string> ids_seen;
    std::set<std::string> paths_seen;
    std::vector<PlaceEntry> kept;
    for (auto const& place : places) {
        if (place.path.empty())
            continue;
        if (place.id != "volume" && !ids_seen.insert(place.id).second)
            continue;
        auto real = real_path(fs::path(place.path));
        auto resolved = real ? path_text(*real) : place.path;
        if (!paths_seen.insert(resolved).second)
            continue;
        kept.push_back(place);
    }
    return kept;
}

static fs::path account_home()
{
    auto home = home_dir();
    if (auto from_environment = env_text("HOME"); from_environment && !from_environment->empty())
        return home;
    if (auto* account = ::getpwuid(::getuid()); account && account->pw_dir)
        return account->pw_dir;
    return home;
}

std::vector<PlaceEntry> files_places(Platform::PathResolver const& paths, VolumeRoots const& roots)
{
    std::vector<PlaceEntry> places;
    auto add = [&](char const* id, Result<fs::path> const& path) {
        if (path && !path->empty() && is_folder(*path))
            places.push_back(user_place_entry(id, *path));
    };
    add("home", account_home());
    add("desktop", paths.desktop_dir());
    add("documents", paths.document_dir());
    add("downloads", paths.download_dir());
    add("pictures", paths.picture_dir());
    add("music", paths.music_dir());
    add("movies", paths.video_dir());
    add("root", fs::path("/"));
    auto volumes = mounted_volumes(roots);
    places.insert(places.end(), volumes.begin(), volumes.end());
    return dedup_places(places);
}

} // namespace Quill
