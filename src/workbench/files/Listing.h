#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "platform/Paths.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// One entry of a listed folder.
struct FileEntry {
    std::string name;
    std::string path;
    bool is_dir { false };
    std::uint64_t size { 0 };
    std::optional<std::int64_t> modified;
    bool hidden { false };
};

struct DirListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<FileEntry> entries;
    bool truncated { false };
    // Every entry read, hidden ones included even when they are left out of `entries`.
    std::uint64_t total { 0 };
};

// One starting point of the file browser: a standard folder ("home", "desktop", … "root") or a disk ("volume").
struct PlaceEntry {
    std::string id;
    std::string path;
    std::string name;
    bool operator==(PlaceEntry const&) const = default;
};

void to_json(Json& json, FileEntry const& entry);
void to_json(Json& json, DirListing const& listing);
void to_json(Json& json, PlaceEntry const& place);

// The most entries one listing answers.
inline constexpr std::size_t LISTING_LIMIT = 500;

// Reads one folder: folders first, then by full lower-case name, at most LISTING_LIMIT entries.
ErrorOr<DirListing> list_directory(std::string_view path, bool include_hidden);

// A file time as Unix milliseconds; nothing before 1970, for nanoseconds out of range or a time too large.
std::optional<std::int64_t> system_time_to_ms(std::int64_t seconds, std::uint32_t nanoseconds);

// The sort key of a name: its full Unicode lower case (ASCII names take a shortcut with the same result).
std::string listing_sort_key(std::string_view name);

PlaceEntry user_place_entry(std::string id, std::filesystem::path const& path);

// The standard user folders that exist: desktop, downloads, documents, pictures, music, movies. Each tries its XDG
// user folder, then the English names below the home folder ("Videos" for movies), then the same in "OneDrive".
std::vector<PlaceEntry> user_places();

// Where mounted disks appear as folders. Default: /run/media/$USER, /media/$USER and /mnt.
struct VolumeRoots {
    std::vector<std::filesystem::path> roots { default_roots() };
    static std::vector<std::filesystem::path> default_roots();
};

// The disks below the volume roots, id "volume", named by their folder; hidden, recovery, disk-image and Time
// Machine folders left out; one entry per real path.
std::vector<PlaceEntry> mounted_volumes(VolumeRoots const& roots = {});

// Drops entries without a path, later entries of a seen id (volumes excepted) and of a seen real path.
std::vector<PlaceEntry> dedup_places(std::vector<PlaceEntry> const& places);

// The file browser's starting points: home, the user folders from `paths`, the root, then the disks.
std::vector<PlaceEntry> files_places(Platform::PathResolver const& paths, VolumeRoots const& roots = {});

} // namespace Quill
