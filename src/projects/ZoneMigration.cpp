#include "projects/ZoneMigration.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/UserPath.h"
#include "docs/Mirror.h"
#include "projects/Store.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <system_error>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

// A log larger than this was not written by the migration; it is replaced, never parsed.
constexpr std::uint64_t LOG_READ_LIMIT = 8 * 1024 * 1024;
constexpr int MAX_CLASH_NUMBER = 999;

DbError errno_error(int error)
{
    return DbError::io(std::error_code(error, std::generic_category()));
}

fs::path clash_name(fs::path const& name, int number)
{
    auto stem = name.stem().native();
    auto extension = name.extension().native();
    return fs::path(fmt::format("{} ({}){}", stem, number, extension));
}

// A name in the project folder. A project below the documents root is reached from the root's parent, so that no
// folder on the way (the product folder, "Projects", the project's own) is followed through a link; a project
// folder elsewhere (an older build's choice, the user's) is taken as it is.
Confined<ConfinedPath> in_project(fs::path const& project_folder, fs::path const& below)
{
    auto root = user_docs_root().lexically_normal();
    auto full = below.is_absolute() ? below : project_folder / below;
    if (path_within(root, project_folder.lexically_normal()))
        return ConfinedPath::in_root(root, full);
    return ConfinedPath::in_root(project_folder, full);
}

// Renames within the project folder, which is ours: nothing below it is followed through a link, and nothing is
// replaced. 0 or the errno value.
int rename_in_project(fs::path const& project_folder, fs::path const& from, fs::path const& to)
{
    auto source = in_project(project_folder, from);
    auto target = in_project(project_folder, to);
    if (!source || !target)
        return EXDEV;
    auto renamed = confined_rename(*source, *target);
    return renamed ? 0 : renamed.error().code;
}

// Moves one entry into the target folder under its own name or the first free "<stem> (n)<ext>".
DbResult<fs::path> move_entry(
    fs::path const& project_folder, fs::path const& source, fs::path const& target, fs::path const& name)
{
    int error = rename_in_project(project_folder, source / name, target / name);
    if (error == 0)
        return name;
    for (int number = 2; error == EEXIST && number <= MAX_CLASH_NUMBER; ++number) {
        auto candidate = clash_name(name, number);
        error = rename_in_project(project_folder, source / name, target / candidate);
        if (error == 0)
            return candidate;
    }
    return std::unexpected(errno_error(error));
}

// The names in a folder of the project, listed through a descriptor the owner opened (no link on the way).
DbResult<std::vector<fs::path>> list_in_project(fs::path const& project_folder, fs::path const& folder)
{
    auto confined = in_project(project_folder, folder);
    if (!confined)
        return std::unexpected(confined_to_error(confined.error()));
    auto opened = confined_open_folder(*confined);
    if (!opened)
        return std::unexpected(confined_to_error(opened.error()));
    DIR* entries = ::fdopendir(*opened);
    if (!entries) {
        int error = errno;
        ::close(*opened);
        return std::unexpected(errno_error(error));
    }
    std::vector<fs::path> names;
    while (auto* entry = ::readdir(entries)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(std::string(name));
    }
    ::closedir(entries);
    return names;
}

// A real folder of the project, every folder on the way real too.
bool is_real_directory(fs::path const& project_folder, fs::path const& path)
{
    auto confined = in_project(project_folder, path);
    if (!confined)
        return false;
    auto opened = confined_open_folder(*confined);
    if (!opened)
        return false;
    ::close(*opened);
    return true;
}

} // namespace

DbResult<void> move_zone_dir(
    fs::path const& project_folder, std::string const& from, std::string const& to, std::vector<ZoneMove>& moves)
{
    auto source = project_folder / from;
    auto target = project_folder / to;
    if (!is_real_directory(project_folder, source))
        return {};
    int error = rename_in_project(project_folder, source, target);
    if (error == 0) {
        moves.push_back({ from, to, "rename", {} });
        return {};
    }
    if (error != EEXIST && error != ENOTEMPTY)
        return std::unexpected(errno_error(error));

    auto names = TRY(list_in_project(project_folder, source));
    ZoneMove move { from, to, "merge", {} };
    for (auto const& name : names)
        move.moved.push_back(path_text(TRY(move_entry(project_folder, source, target, name))));
    if (auto emptied = in_project(project_folder, source))
        (void)confined_remove_empty_folder(*emptied);
    moves.push_back(std::move(move));
    return {};
}

std::string zone_log_text(
    std::optional<std::string> const& existing, std::vector<ZoneMove> const& moves, std::string const& at)
{
    Json log = Json::array();
    if (existing) {
        if (auto parsed = parse_json_strict(*existing); parsed && parsed->is_array())
            log = std::move(*parsed);
    }
    for (auto const& move : moves) {
        Json entry = Json::object();
        entry["action"] = move.action;
        entry["at"] = at;
        entry["from"] = move.from;
        entry["moved"] = move.moved;
        entry["to"] = move.to;
        log.push_back(std::move(entry));
    }
    return json_pretty(log);
}

std::string local_time_with_offset()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset % 3600 / 60);
}

namespace {

DbResult<std::size_t> migrate_folder(fs::path const& folder)
{
    std::vector<ZoneMove> moves;
    for (auto const& [old_zone, zone] : LEGACY_ZONES)
        TRY(move_zone_dir(folder, old_zone, zone, moves));
    for (auto const& zone : ZONES)
        TRY(move_zone_dir(folder, zone.label, zone.id, moves));
    if (moves.empty())
        return 0;
    auto log = in_project(folder, ZONE_MIGRATION_LOG);
    if (!log)
        return std::unexpected(confined_to_error(log.error()));
    std::optional<std::string> existing;
    if (auto read = confined_read_file(*log, LOG_READ_LIMIT))
        existing = std::move(*read);
    if (auto written = confined_replace_file(*log, zone_log_text(existing, moves, local_time_with_offset())); !written)
        return std::unexpected(confined_to_error(written.error()));
    return moves.size();
}

} // namespace

DbResult<std::int64_t> migrate_project_zones(Connection const& connection)
{
    std::vector<std::string> folders;
    {
        auto query = TRY(connection.prepare("SELECT folder FROM project ORDER BY id"));
        while (TRY(query.step()))
            folders.push_back(TRY(query.column_text(0)));
    }
    std::int64_t count = 0;
    for (auto const& text : folders) {
        std::error_code error;
        if (text.empty() || !fs::is_directory(text, error))
            continue;
        auto moved = migrate_folder(text);
        if (!moved) {
            std::fprintf(
                stderr, "[projects] 分区迁移跳过 %s：%s\n", text.c_str(), error_to_string(moved.error()).c_str());
            continue;
        }
        count += static_cast<std::int64_t>(*moved);
        (void)ensure_zone_dirs(text);
    }
    for (auto const& zone : ZONES)
        count += TRY(connection.execute("UPDATE document SET folder = ?2 WHERE folder = ?1", zone.label, zone.id));
    return count;
}

} // namespace Quill
