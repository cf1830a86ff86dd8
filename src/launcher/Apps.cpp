/*
 * Builds the list of installed applications from .desktop files and picks the default entries for
 * the dock. A scan takes its folders from application_roots, walks each one with launcher_scan_dir
 * into one shared list, and lets read_desktop_entry decide which files count. launcher_scan_apps
 * then drops repeats and sorts by name. The order of the roots matters, since the first entry
 * found for a file is the one kept. Folders and files that cannot be read are skipped without an
 * error.
 */
#include "launcher/Apps.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "launcher/ShortcutStore.h"

#include <algorithm>
#include <cstdlib>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <system_error>
#include <unordered_set>

namespace Quill {

namespace fs = std::filesystem;

void to_json(Json& json, AppEntry const& entry)
{
    json = Json::object();
    json["name"] = entry.name;
    json["path"] = entry.path;
}

namespace {

constexpr char const* ENTRY_GROUP = "Desktop Entry";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFree {
    void operator()(gpointer pointer) const { g_free(pointer); }
};
using GText = std::unique_ptr<char, GFree>;

// A missing key or a value that is not a boolean sets the error and counts as false, so an entry
// is hidden only by an explicit true.
bool key_is_true(GKeyFile* file, char const* key)
{
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, ENTRY_GROUP, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

// Takes ownership of the GLib string and frees it on return; null, empty and non-UTF-8 text all
// become none.
std::optional<std::string> key_text(GText text)
{
    if (!text || !is_valid_utf8(text.get()) || *text == '\0')
        return std::nullopt;
    return std::string(text.get());
}

} // namespace

std::optional<DesktopEntry> read_desktop_entry(fs::path const& path)
{
    if (path.extension() != ".desktop")
        return std::nullopt;
    auto bytes = read_file_bytes(path, DESKTOP_ENTRY_MAX_BYTES);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    // Without KEEP_TRANSLATIONS GLib keeps only the process locale's translations, and the zh_CN
    // lookup below would miss its text under another locale.
    if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return std::nullopt;
    GText type(g_key_file_get_string(file.get(), ENTRY_GROUP, "Type", nullptr));
    if (!type || std::string_view(type.get()) != "Application")
        return std::nullopt;
    if (key_is_true(file.get(), "NoDisplay") || key_is_true(file.get(), "Hidden"))
        return std::nullopt;
    DesktopEntry entry;
    // The plain key gives the untranslated name; the locale lookup falls back to that same name
    // when there is no Chinese one.
    auto name = ui_english()
        ? key_text(GText(g_key_file_get_string(file.get(), ENTRY_GROUP, "Name", nullptr)))
        : key_text(GText(g_key_file_get_locale_string(file.get(), ENTRY_GROUP, "Name", "zh_CN", nullptr)));
    entry.name = std::string(utf8_prefix_within(name.value_or("未命名"), DESKTOP_ENTRY_NAME_MAX_BYTES));
    entry.icon = key_text(GText(g_key_file_get_string(file.get(), ENTRY_GROUP, "Icon", nullptr)));
    return entry;
}

// The user's own data folder comes first, then the system ones in their listed order. Folders are
// not checked for existence here.
std::vector<fs::path> application_roots()
{
    std::vector<fs::path> roots;
    // Relative entries are ignored, as the base directory rules say.
    auto add = [&](fs::path base) {
        if (base.is_absolute())
            roots.push_back(base / "applications");
    };
    auto data_home = env_text("XDG_DATA_HOME");
    if (data_home && !data_home->empty())
        add(*data_home);
    else if (auto home = env_text("HOME"); home && !home->empty())
        add(fs::path(*home) / ".local" / "share");
    auto data_dirs = env_text("XDG_DATA_DIRS");
    std::string dirs = data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share/:/usr/share/";
    std::size_t start = 0;
    // Empty pieces are skipped: "/a::/b" gives "/a" at 0, nothing at 3 and "/b" at 4, then start
    // becomes 7, past the size of 6, and the loop ends.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        if (end > start)
            add(dirs.substr(start, end - start));
        start = end + 1;
    }
    return roots;
}

void launcher_scan_dir(fs::path const& folder, int depth, std::vector<AppEntry>& list)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
        // The list is shared by all roots, so the limit holds for the whole scan and counts
        // repeats that are removed later.
        if (error || list.size() >= LAUNCHER_SCAN_MAX_ENTRIES)
            return;
        auto const& path = it->path();
        std::error_code type_error;
        // The link itself is examined, not its target, so linked folders are never entered and
        // cannot form a loop; a linked .desktop file is still read.
        auto status = it->symlink_status(type_error);
        if (type_error)
            continue;
        if (path.extension() == ".desktop") {
            if (auto entry = read_desktop_entry(path))
                list.push_back(AppEntry { std::move(entry->name), utf8_lossy(path.native()) });
            continue;
        }
        // The root has depth 0, so files are found at most two folders below it.
        if (depth > 1 || !fs::is_directory(status))
            continue;
        auto name = path.filename().native();
        if (is_valid_utf8(name) && !name.empty() && name.front() == '.')
            continue;
        launcher_scan_dir(path, depth + 1, list);
    }
}

std::vector<AppEntry> launcher_scan_apps()
{
    std::vector<AppEntry> found;
    for (auto const& root : application_roots())
        launcher_scan_dir(root, 0, found);

    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, AppEntry>> kept;
    for (auto& entry : found) {
        // Links to one file share its resolved path and collapse into one entry; when resolving
        // fails, the listed path is the key. Separate files with equal names all stay.
        std::string key = entry.path;
        if (char* real = ::realpath(entry.path.c_str(), nullptr)) {
            key = utf8_lossy(real);
            std::free(real);
        }
        if (!seen.insert(std::move(key)).second)
            continue;
        auto lower = to_lower_full(entry.name);
        kept.emplace_back(std::move(lower), std::move(entry));
    }
    std::stable_sort(kept.begin(), kept.end(), [](auto const& left, auto const& right) {
        if (left.first != right.first)
            return left.first < right.first;
        // Equal names are ordered by path, so the result does not depend on directory order.
        return left.second.path < right.second.path;
    });
    std::vector<AppEntry> out;
    out.reserve(kept.size());
    for (auto& [lower, entry] : kept)
        out.push_back(std::move(entry));
    return out;
}

std::vector<DockApplication> desktop_dock_defaults()
{
    std::vector<DockApplication> out;
    // Takes over the reference to `info`. The file name belongs to that object, so the release
    // comes last.
    auto add = [&](GAppInfo* info) {
        if (!info)
            return;
        if (G_IS_DESKTOP_APP_INFO(info)) {
            if (char const* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info))) {
                // An entry that read_desktop_entry rejects, such as one marked NoDisplay, still
                // gets a place under GIO's name for it.
                if (auto entry = read_desktop_entry(file))
                    out.push_back(DockApplication { entry->name, file });
                else if (char const* name = g_app_info_get_name(info))
                    out.push_back(
                        DockApplication { std::string(utf8_prefix_within(name, DESKTOP_ENTRY_NAME_MAX_BYTES)), file });
            }
        }
        g_object_unref(info);
    };
    add(g_app_info_get_default_for_type("inode/directory", FALSE));
    add(g_app_info_get_default_for_uri_scheme("https"));
    add(g_app_info_get_default_for_uri_scheme("mailto"));
    return out;
}

} // namespace Quill
