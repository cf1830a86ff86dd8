/*
 * Reads projects from the database and lays out their folders on disk. The queries that build a
 * Project select PROJECT_COLUMNS with the current time bound as ?2, and project_from_row picks the
 * values up by position. The text helpers reduce free input to a slug, a status or a zone id
 * without touching database or disk. Creating folders and files asks owned_project_path first: a
 * path it accepts goes through the confined calls, any other through plain filesystem calls.
 */
#include "projects/Store.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "docs/Mirror.h"
#include "docs/Store.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

// The order is a contract with project_from_row, which reads indexes 0 to 14, so a column added in
// the middle shifts every later index there. With ?2 = 1000 and open plans due at 900 and 1200,
// the overdue count is 1 and the next due time is 900, which may thus lie in the past.
char const* const PROJECT_COLUMNS
    = "p.id, p.uid, p.name, p.slug, p.summary, p.status, p.folder, p.created_at, p.updated_at, p.rev, "
      "(SELECT COUNT(*) FROM plan pl WHERE pl.project_id = p.id AND pl.deleted_at IS NULL AND pl.status <> 'done'), "
      "(SELECT COUNT(*) FROM plan pl WHERE pl.project_id = p.id AND pl.deleted_at IS NULL AND pl.status = 'done'), "
      "(SELECT COUNT(*) FROM document d WHERE d.project_id = p.id AND d.deleted_at IS NULL), "
      "(SELECT COUNT(*) FROM plan pl WHERE pl.project_id = p.id AND pl.deleted_at IS NULL AND pl.status <> 'done' "
      "AND pl.due_at IS NOT NULL AND pl.due_at < ?2), "
      "(SELECT MIN(pl.due_at) FROM plan pl WHERE pl.project_id = p.id AND pl.deleted_at IS NULL "
      "AND pl.status <> 'done' AND pl.due_at IS NOT NULL)";

void to_json(Json& json, Project const& project)
{
    json = Json::object();
    json["id"] = project.id;
    json["uid"] = project.uid;
    json["name"] = project.name;
    json["slug"] = project.slug;
    json["summary"] = project.summary;
    json["status"] = project.status;
    json["folder"] = project.folder;
    json["createdAt"] = project.created_at;
    json["updatedAt"] = project.updated_at;
    json["rev"] = project.rev;
    json["openPlans"] = project.open_plans;
    json["donePlans"] = project.done_plans;
    json["docs"] = project.docs;
    json["overduePlans"] = project.overdue_plans;
    json["nextDueAt"] = project.next_due_at;
}

DbResult<Project> project_from_row(Statement& row)
{
    Project project;
    project.id = TRY(row.column_int64(0));
    project.uid = TRY(row.column_text(1));
    project.name = TRY(row.column_text(2));
    project.slug = TRY(row.column_text(3));
    project.summary = TRY(row.column_text(4));
    project.status = TRY(row.column_text(5));
    project.folder = TRY(row.column_text(6));
    project.created_at = TRY(row.column_int64(7));
    project.updated_at = TRY(row.column_int64(8));
    project.rev = TRY(row.column_int64(9));
    project.open_plans = TRY(row.column_int64(10));
    project.done_plans = TRY(row.column_int64(11));
    project.docs = TRY(row.column_int64(12));
    project.overdue_plans = TRY(row.column_int64(13));
    // MIN over no rows is NULL, so a project without an open, dated plan has no value here.
    project.next_due_at = TRY(row.column_optional_int64(14));
    return project;
}

DbResult<Project> get_project(Connection const& connection, std::int64_t id)
{
    // The WHERE clause needs only ?1; now_ms() is bound for the overdue count inside
    // PROJECT_COLUMNS.
    auto project = TRY(connection.query_optional(
        fmt::format("SELECT {} FROM project p WHERE p.id = ?1 AND p.deleted_at IS NULL", PROJECT_COLUMNS),
        project_from_row, id, now_ms()));
    if (!project)
        return std::unexpected(DbError::message(fmt::format("项目已不存在（id={}）", id)));
    return std::move(*project);
}

DbResult<std::vector<Project>> list_projects(Connection const& connection, bool include_closed)
{
    auto query = TRY(connection.prepare(fmt::format(
        "SELECT {} FROM project p WHERE p.deleted_at IS NULL AND (?1 = 1 OR p.status IN ('active','paused')) "
        "ORDER BY CASE p.status WHEN 'active' THEN 0 WHEN 'paused' THEN 1 WHEN 'done' THEN 2 ELSE 3 END, "
        "p.updated_at DESC",
        PROJECT_COLUMNS)));
    TRY(query.bind_all(include_closed ? 1 : 0, now_ms()));
    std::vector<Project> projects;
    while (TRY(query.step()))
        projects.push_back(TRY(project_from_row(query)));
    return projects;
}

namespace {

// Leading characters always go, trailing ones only with `from_end`. The result is a view into
// `text`, whose storage must outlive it.
std::string_view strip(std::string_view text, char c, bool from_end)
{
    while (!text.empty() && text.front() == c)
        text.remove_prefix(1);
    while (from_end && !text.empty() && text.back() == c)
        text.remove_suffix(1);
    return text;
}

} // namespace

// Walks code points, so a multi-byte character is never cut in half. A blank is dropped after a
// blank or a hyphen, but each forbidden character adds its own hyphen: "a / b" becomes "a -b", and
// "a//b" becomes "a--b".
std::string project_slug(std::string_view name)
{
    constexpr std::size_t MAX_CHARS = 40;
    auto trimmed = trim_white_space(name);
    std::string slug;
    std::size_t characters = 0;
    bool after_separator = false;
    std::size_t offset = 0;
    while (offset < trimmed.size()) {
        auto code_point = next_scalar(trimmed, offset);
        if (forbidden_in_file_name(code_point)) {
            slug += '-';
            after_separator = true;
        } else if (is_white_space(code_point)) {
            if (!after_separator) {
                slug += ' ';
                ++characters;
            }
            after_separator = true;
            continue;
        } else {
            append_utf8(slug, code_point);
            after_separator = code_point == U'-';
        }
        // A blank is counted but skips this test, so 39 characters, a blank and one more give 41.
        if (++characters >= MAX_CHARS)
            break;
    }
    auto result = trim_white_space(strip(trim_white_space(slug), '-', true));
    // Dots come off after the hyphens, because removing a hyphen can expose one: "/.git" becomes
    // "-.git", then ".git", then "git".
    result = strip(result, '.', false);
    if (result.empty())
        return "项目";
    return std::string(result);
}

// Soft-deleted rows are left out, so a slug held only by a deleted project counts as free. Nothing
// is reserved by asking.
DbResult<bool> slug_taken(Connection const& connection, std::string_view slug)
{
    auto found = TRY(connection.query_optional(
        "SELECT id FROM project WHERE slug = ?1 AND deleted_at IS NULL",
        [](Statement& row) { return row.column_int64(0); }, slug));
    return found.has_value();
}

std::string normalize_project_status(std::string_view status)
{
    auto trimmed = trim_white_space(status);
    for (auto const* kept : { "paused", "done", "archived" }) {
        if (trimmed == kept)
            return kept;
    }
    return "active";
}

std::string normalize_zone(std::string_view folder)
{
    auto text = trim_white_space(folder);
    // Old names must be mapped before the ZONES lookup, which doesn't know them: "05-产出" would
    // otherwise fall to the default "03-执行" instead of reaching "04-交付".
    for (auto const& [old_zone, zone] : LEGACY_ZONES) {
        if (text == old_zone) {
            text = zone;
            break;
        }
    }
    text = trim_white_space(text);
    for (auto const& zone : ZONES) {
        if (text == zone.id || text == zone.label)
            return zone.id;
    }
    return DEFAULT_ZONE;
}

namespace {

// A project folder below the documents root is ours: reached from the root's parent without following a link. A
// folder elsewhere (an older build's choice) is the user's, taken as it is.
std::optional<ConfinedPath> owned_project_path(fs::path const& path)
{
    // lexically_normal resolves "." and ".." in the text alone, so this comparison also works for
    // a path that does not exist yet.
    auto root = user_docs_root();
    if (!path_within(root.lexically_normal(), path.lexically_normal()))
        return std::nullopt;
    auto confined = ConfinedPath::in_root(root, path);
    if (!confined)
        return std::nullopt;
    return std::move(*confined);
}

DbResult<void> create_folders(fs::path const& folder)
{
    if (auto owned = owned_project_path(folder)) {
        if (auto created = confined_create_folders(*owned); !created)
            return std::unexpected(confined_to_error(created.error()));
        return {};
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(DbError::io(error));
    return {};
}

} // namespace

// Stops at the first failure. Zones made before it stay on disk though their ids are not answered,
// and a later call skips them as existing.
DbResult<std::vector<std::string>> ensure_zone_dirs(fs::path const& folder)
{
    TRY(create_folders(folder));
    std::vector<std::string> created;
    for (auto const& zone : ZONES) {
        auto path = folder / zone.id;
        struct stat info { };
        // lstat looks at the entry itself, so a link to a folder does not pass for an existing
        // zone.
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        TRY(create_folders(path));
        created.push_back(zone.id);
    }
    return created;
}

namespace {

// Written and SameContent both settle the name, while Taken sends write_unique_markdown on to the
// next number. Real failures travel as the DbError instead.
enum class Claim {
    Written,
    SameContent,
    Taken,
};

// Creates `path` exclusively and writes the body, or tells whether what is there already holds exactly the body.
DbResult<Claim> claim_markdown_name(fs::path const& path, std::string_view body)
{
    if (auto owned = owned_project_path(path)) {
        auto created = confined_create_new_file(*owned, body, 0644);
        if (created)
            return Claim::Written;
        // Only a name clash leads on to the comparison. Another failure is returned at once rather
        // than tried again under further numbers.
        if (created.error().kind != ConfinedErrorKind::Exists)
            return std::unexpected(confined_to_error(created.error()));
        // Only a regular file of the body's size can hold it; a link there is never read.
        auto existing = confined_read_file(*owned, body.size());
        // A file that can't be read counts as Taken, so it costs a number and does not fail the
        // export.
        return existing && *existing == body ? Claim::SameContent : Claim::Taken;
    }
    // O_CREAT with O_EXCL makes the check and the creation one step, and even a dangling link at
    // the name gives EEXIST.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        auto written = write_all_to_fd(fd, body);
        bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            // errno is saved before the removal can change it; it matters only when the write
            // succeeded and close failed. Removing the file keeps a partial body from occupying
            // the name on the next try.
            int saved = errno;
            std::error_code ignored;
            fs::remove(path, ignored);
            return std::unexpected(
                written ? DbError::io(std::error_code(saved, std::generic_category())) : DbError::io(written.error()));
        }
        return Claim::Written;
    }
    if (errno != EEXIST)
        return std::unexpected(DbError::io(std::error_code(errno, std::generic_category())));
    // Something is there: only a regular file of the body's size can hold it, so others are never read.
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    // The order of the tests matters: the size is asked only of a regular file, and the last
    // `error` is the one file_size has just set.
    if (error || !fs::is_regular_file(status) || fs::file_size(path, error) != body.size() || error)
        return Claim::Taken;
    auto existing = read_file_bytes(path, body.size());
    return existing && *existing == body ? Claim::SameContent : Claim::Taken;
}

} // namespace

// Tries names from the lowest number up. If "notes.md" holds other text and "notes-2.md" is free,
// the body goes into "notes-2.md"; repeating the call answers that same path, and a changed body
// moves on to "notes-3.md". A lower name that has been freed is used again first.
DbResult<fs::path> write_unique_markdown(fs::path const& folder, std::string_view title, std::string_view body)
{
    TRY(create_folders(folder));
    auto base = clean_file_name(title_or_first_line(title, body));
    for (int number = 1; number <= 99; ++number) {
        auto path = folder / (number == 1 ? fmt::format("{}.md", base) : fmt::format("{}-{}.md", base, number));
        if (TRY(claim_markdown_name(path, body)) != Claim::Taken)
            return path;
    }
    return std::unexpected(DbError::message(fmt::format("「{}」已经有 99 个同名文件，先整理一下这个文件夹", base)));
}

} // namespace Quill
