#pragma once

#include "common/Json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quill {

// One installed application: its name and the path of its desktop entry as the scan found it.
struct AppEntry {
    std::string name;
    std::string path;
    bool operator==(AppEntry const&) const = default;
};
void to_json(Json& json, AppEntry const& entry);

// What the launcher reads of a desktop entry.
struct DesktopEntry {
    // Name (its zh_CN form while the interface is Chinese, when present), at most DESKTOP_ENTRY_NAME_MAX_BYTES;
    // "未命名" without one.
    std::string name;
    std::optional<std::string> icon;
};

// Desktop entry files larger than this are no application of ours.
inline constexpr std::uint64_t DESKTOP_ENTRY_MAX_BYTES = 1024 * 1024;
// An entry's name is cut to this many bytes (at a character's end): another program's entry may hold a name of
// megabytes, and a thousand of them would make the scan's answer a gigabyte.
inline constexpr std::size_t DESKTOP_ENTRY_NAME_MAX_BYTES = 1024;
// The scan lists at most this many applications; a desktop has a few hundred.
inline constexpr std::size_t LAUNCHER_SCAN_MAX_ENTRIES = 4096;

// A "*.desktop" file of Type=Application that is neither NoDisplay nor Hidden; none for anything else (not a
// desktop entry, unreadable, too large, not UTF-8, broken).
std::optional<DesktopEntry> read_desktop_entry(std::filesystem::path const& path);

// $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS entry's applications, read from the environment now.
std::vector<std::filesystem::path> application_roots();

// Appends the applications under `folder` (depth 0 for a root): entries directly in it and up to two folders
// below, never through a symbolic link to a folder nor into a folder whose name begins with "."; nothing once the
// list holds LAUNCHER_SCAN_MAX_ENTRIES.
void launcher_scan_dir(std::filesystem::path const& folder, int depth, std::vector<AppEntry>& list);

// Every root scanned; one entry per real path (the first found stays); sorted by full lower-case name, then path.
std::vector<AppEntry> launcher_scan_apps();

} // namespace Quill
