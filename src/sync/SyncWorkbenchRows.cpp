/*
 * Merges the pulled projects, notes, plans, documents and settings into the local tables, and
 * reads the whole set of database sections back out for a snapshot. Each merge function prepares
 * its statements once, then hands every record with a usable uid or key to SyncMerge::apply, where
 * the record is looked up locally, compared, and inserted, updated or left alone. Projects have to
 * be merged before plans and documents, because they refill merge.project_ids, the shared map that
 * turns a project uid into the local row id. The snapshot uses the opposite map, from row id to
 * uid, so that local ids stay on the device.
 */
#include "common/Unicode.h"
#include "sync/SyncMerge.h"
#include "workbench/Commands.h"

#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace {

// Stored when a pulled project name is empty or only white space. The tie-break digest uses it as
// well, since it is built from the name after this substitution.
constexpr std::string_view UNNAMED_PROJECT = "未命名项目";
// The bare base counts as the first probe, so 499 probes cover the base and the 498 names from
// base-2 to base-499.
constexpr int SLUG_PROBES = 499;

// Turns a pulled project uid into the local row id through merge.project_ids, which merge_projects
// must have filled before. An empty or unknown uid gives none, and the plan or document is then
// written without a project instead of being refused.
std::optional<std::int64_t> project_of(SyncMerge const& merge, std::string const& project_uid)
{
    // Checked before the lookup because the map is built from every project row, so a local
    // project with an empty uid must not catch records that name no project.
    if (project_uid.empty())
        return std::nullopt;
    auto found = merge.project_ids.find(project_uid);
    if (found == merge.project_ids.end())
        return std::nullopt;
    return found->second;
}

// What a comparison needs from the local row: the id to write to, and the updated_at and rev that
// are weighed against the pulled record.
struct LocalRow {
    std::int64_t id;
    std::int64_t updated_at;
    std::int64_t rev;
};

// Reads by position, so every statement passed through here has to select id, updated_at and rev
// as its first three columns; extra columns may follow, as they do for notes and plans.
DbResult<LocalRow> read_local_row(Statement& row)
{
    return LocalRow { TRY(row.column_int64(0)), TRY(row.column_int64(1)), TRY(row.column_int64(2)) };
}

// Builds the slug before any number is added. Letter case is kept, and dropped characters leave
// their neighbours as they were: "A & B" loses the "&", keeps both spaces and becomes "A--B".
std::string slug_base(std::string_view stored_name)
{
    std::string kept;
    std::size_t offset = 0;
    while (offset < stored_name.size()) {
        // next_scalar moves offset past the character it reads, which is what ends this loop.
        auto code_point = next_scalar(stored_name, offset);
        if (code_point == U' ' || code_point == U'-' || code_point == U'_' || is_alphanumeric(code_point))
            append_utf8(kept, code_point);
    }
    // Trimming comes before the replacement; the other way round, spaces at the edges would
    // already be hyphens and would stay in the slug.
    std::string base(trim_white_space(kept));
    std::replace(base.begin(), base.end(), ' ', '-');
    if (base.empty())
        return "project";
    return base;
}

// Tries the candidates in order and returns the first one without a row. With "Notes" and
// "Notes-2" held by live projects, numbers 1 and 2 find a row and number 3 returns "Notes-3". The
// caller passes the prepared probe, so a merge of many projects reuses one statement.
DbResult<std::string> project_slug(SyncStatement& probe, std::string_view stored_name)
{
    auto base = slug_base(stored_name);
    for (int number = 1; number <= SLUG_PROBES; ++number) {
        auto candidate = number == 1 ? base : fmt::format("{}-{}", base, number);
        // Whether a row came back is the whole answer; the selected 1 is not looked at.
        auto held = TRY(probe.row([](Statement& row) { return row.column_int64(0); }, candidate));
        if (!held)
            return candidate;
    }
    return fmt::format("{}-{}", base, static_cast<long>(getpid()));
}

// Soft-deleted projects are left out, so the slug of a deleted project can be given out again.
constexpr char const* SLUG_PROBE_SQL = "SELECT 1 FROM project WHERE slug = ?1 AND deleted_at IS NULL";

// Writes the pulled projects and then rebuilds merge.project_ids. Returns how many records were
// inserted or updated.
DbResult<std::int64_t> merge_projects(SyncMerge& merge, std::vector<SyncRecord> const& projects)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT id, updated_at, rev FROM project WHERE uid = ?1"));
    // Slug, folder and created_at are not in this list, so a project renamed on another device
    // keeps the slug and folder it has here.
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE project SET name = ?2, summary = ?3, status = ?4, updated_at = ?5, rev = ?6, deleted_at = ?7, "
        "workspace_id = ?8 WHERE id = ?1"));
    // deleted_at is a literal NULL because a deleted record that has no local row never reaches
    // the insert.
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO project (uid, name, slug, summary, status, folder, created_at, updated_at, rev, deleted_at, "
        "workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, NULL, ?9)"));
    auto probe = TRY(SyncStatement::prepare(connection, SLUG_PROBE_SQL));
    auto content = TRY(SyncStatement::prepare(
        connection, "SELECT name, summary, status, deleted_at IS NOT NULL, workspace_id FROM project WHERE id = ?1"));
    std::int64_t written = 0;
    for (auto const& project : projects) {
        // The uid is the one thing that matches rows across devices, so a record without it cannot
        // be placed and is passed over.
        auto const& uid = project.text("uid");
        if (uid.empty())
            continue;
        // The lambda answers 1 for a record it wrote and 0 for one it left alone. TRY here passes
        // on just the errors that end the merge; a broken constraint is handled inside apply and
        // adds nothing.
        written += TRY(merge.apply("projects", uid, [&]() -> DbResult<std::int64_t> {
            auto trimmed_name = trim_white_space(project.text("name"));
            auto name = trimmed_name.empty() ? UNNAMED_PROJECT : trimmed_name;
            auto status = sync_project_status(project.text("status"));
            auto local = TRY(find.row(read_local_row, uid));
            auto deleted_at = sync_deleted_at(project);
            if (local) {
                // A full tie is broken by what the update writes, as it writes it.
                auto pulled_digest = [&] {
                    // The fields must stand in the same order and form as in the local digest
                    // below, or equal rows would look different. Deletion enters as "1" or "0",
                    // not as its time, so two copies deleted at different moments still compare
                    // equal on that field.
                    return sync_content_digest({ name, project.text("summary"), status, deleted_at ? "1" : "0",
                        project.text("workspace_id") });
                };
                // Both digests are passed as callables, so the extra query for the local content
                // need not run when updated_at and rev already decide.
                auto wins = TRY(sync_pulled_wins_with_tie_break(
                    project, local->updated_at, local->rev, pulled_digest, [&]() -> DbResult<std::string> {
                        auto digest = TRY(content.row(
                            [](Statement& row) -> DbResult<std::string> {
                                return sync_content_digest(
                                    { TRY(row.column_text(0)), TRY(row.column_text(1)), TRY(row.column_text(2)),
                                        TRY(row.column_int64(3)) ? "1" : "0", TRY(row.column_text(4)) });
                            },
                            local->id));
                        return digest.value_or(std::string());
                    }));
                if (!wins)
                    return 0;
                TRY(merge.write(update, local->id, name, project.text("summary"), status, project.integer("updated_at"),
                    project.integer("rev"), deleted_at, project.text("workspace_id")));
                return 1;
            }
            // A project deleted elsewhere that this device never had leaves nothing to delete, so
            // no row is created for it.
            if (deleted_at)
                return 0;
            // Probed inside the record's own turn, after earlier projects were written, so two new
            // projects with the same name in one merge get different slugs, such as "Notes" and
            // "Notes-2".
            auto slug = TRY(project_slug(probe, name));
            TRY(merge.write(insert, uid, name, slug, project.text("summary"), status, project.integer("created_at"),
                project.integer("updated_at"), project.integer("rev"), project.text("workspace_id")));
            return 1;
        }));
    }

    // The map is read from the table, not from the pulled records. It therefore holds projects
    // known only here and soft-deleted ones, and lacks any project whose insert was rolled back;
    // plans and documents naming such a project end up without one.
    auto map = TRY(connection.prepare("SELECT uid, id FROM project"));
    merge.project_ids.clear();
    while (TRY(map.step()))
        merge.project_ids.emplace(TRY(map.column_text(0)), TRY(map.column_int64(1)));
    return written;
}

// Merges notes like projects, but deletion, revival and content change go through separate
// statements, chosen by the state of the pulled record and of the local row.
DbResult<std::int64_t> merge_notes(SyncMerge& merge, std::vector<SyncRecord> const& notes)
{
    auto const& connection = merge.connection();
    auto find = TRY(
        SyncStatement::prepare(connection, "SELECT id, updated_at, rev, title, deleted_at FROM note WHERE uid = ?1"));
    auto content = TRY(SyncStatement::prepare(
        connection, "SELECT title, body, pinned, deleted_at IS NOT NULL, workspace_id FROM note WHERE id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO note (uid, title, body, pinned, created_at, updated_at, rev, deleted_at, workspace_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)"));
    // Title, body and pinned are not touched, so a deleted note keeps its local text whatever the
    // pulled record carries.
    auto trash = TRY(SyncStatement::prepare(
        connection, "UPDATE note SET deleted_at = ?2, updated_at = ?3, rev = ?4, workspace_id = ?5 WHERE id = ?1"));
    auto revive = TRY(SyncStatement::prepare(connection, "UPDATE note SET deleted_at = NULL WHERE id = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE note SET title = ?2, body = ?3, pinned = ?4, updated_at = ?5, rev = ?6, workspace_id = ?7 "
        "WHERE id = ?1"));
    // The title is read along with the row because it stands in for an empty pulled one; deleted
    // tells whether the row must be revived before the update.
    struct LocalNote {
        LocalRow row;
        std::string title;
        bool deleted;
    };
    std::int64_t written = 0;
    for (auto const& note : notes) {
        auto const& uid = note.text("uid");
        if (uid.empty())
            continue;
        // Notes and documents can be long, so their title and body size goes to apply, where it
        // can count towards the byte limit of a batch. Projects, plans and settings are passed
        // without a size.
        auto note_bytes = note.text("title").size() + note.text("body").size();
        written += TRY(merge.apply("notes", uid, note_bytes, [&]() -> DbResult<std::int64_t> {
            auto local = TRY(find.row(
                [](Statement& row) -> DbResult<LocalNote> {
                    auto local_row = TRY(read_local_row(row));
                    auto title = TRY(row.column_text(3));
                    auto deleted = TRY(row.column_optional_int64(4)).has_value();
                    return LocalNote { local_row, std::move(title), deleted };
                },
                uid));
            auto deleted_at = sync_deleted_at(note);
            if (!local) {
                if (deleted_at)
                    return 0;
                TRY(merge.write(insert, uid, note.text("title"), note.text("body"), note.integer("pinned"),
                    note.integer("created_at"), note.integer("updated_at"), note.integer("rev"),
                    note.text("workspace_id")));
                return 1;
            }
            auto pulled_digest = [&] {
                return sync_content_digest({ note.text("title"), note.text("body"),
                    std::to_string(note.integer("pinned")), deleted_at ? "1" : "0", note.text("workspace_id") });
            };
            auto wins = TRY(sync_pulled_wins_with_tie_break(
                note, local->row.updated_at, local->row.rev, pulled_digest, [&]() -> DbResult<std::string> {
                    auto digest = TRY(content.row(
                        [](Statement& row) -> DbResult<std::string> {
                            return sync_content_digest({ TRY(row.column_text(0)), TRY(row.column_text(1)),
                                std::to_string(TRY(row.column_int64(2))), TRY(row.column_int64(3)) ? "1" : "0",
                                TRY(row.column_text(4)) });
                        },
                        local->row.id));
                    return digest.value_or(std::string());
                }));
            if (!wins)
                return 0;
            if (deleted_at) {
                TRY(merge.write(trash, local->row.id, deleted_at, note.integer("updated_at"), note.integer("rev"),
                    note.text("workspace_id")));
                return 1;
            }
            // The update does not touch deleted_at, so a live record that wins over a deleted row
            // would stay hidden without the revive. That makes two statements for one record,
            // which several_writes announces before the first, as a record must be kept or rolled
            // back whole. It still counts as 1.
            if (local->deleted) {
                TRY(merge.several_writes());
                TRY(merge.write(revive, local->row.id));
            }
            // An empty pulled title keeps the local one, while an empty pulled body does replace
            // the local body.
            auto const& title = note.text("title").empty() ? local->title : note.text("title");
            TRY(merge.write(update, local->row.id, title, note.text("body"), note.integer("pinned"),
                note.integer("updated_at"), note.integer("rev"), note.text("workspace_id")));
            return 1;
        }));
    }
    return written;
}

// Merges plans in the manner of notes, after bringing progress, status and project into the form
// that is stored. Needs merge.project_ids to be filled.
DbResult<std::int64_t> merge_plans(SyncMerge& merge, std::vector<SyncRecord> const& plans)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(
        connection, "SELECT id, updated_at, rev, completed_at, deleted_at FROM plan WHERE uid = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO plan (uid, title, note, due_at, progress, status, project_id, completed_at, created_at, "
        "updated_at, rev, deleted_at, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12)"));
    auto trash = TRY(SyncStatement::prepare(
        connection, "UPDATE plan SET deleted_at = ?2, updated_at = ?3, rev = ?4, workspace_id = ?5 WHERE id = ?1"));
    auto revive = TRY(SyncStatement::prepare(connection, "UPDATE plan SET deleted_at = NULL WHERE id = ?1"));
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE plan SET title = ?2, note = ?3, due_at = ?4, progress = ?5, status = ?6, project_id = ?7, "
        "completed_at = ?8, updated_at = ?9, rev = ?10, workspace_id = ?11 WHERE id = ?1"));
    // The project is read as its uid, since row ids differ between devices. COALESCE turns a plan
    // without a project into an empty text, the same value the pulled digest uses when the project
    // is unknown here.
    auto content = TRY(SyncStatement::prepare(connection,
        "SELECT title, note, due_at, progress, status, COALESCE((SELECT p.uid FROM project p WHERE p.id = "
        "plan.project_id), ''), completed_at, deleted_at IS NOT NULL, workspace_id FROM plan WHERE id = ?1"));
    // completed_at is kept so that it can fill in for a missing pulled one; deleted decides
    // whether a revive is needed.
    struct LocalPlan {
        LocalRow row;
        std::optional<std::int64_t> completed_at;
        bool deleted;
    };
    std::int64_t written = 0;
    for (auto const& plan : plans) {
        auto const& uid = plan.text("uid");
        if (uid.empty())
            continue;
        written += TRY(merge.apply("plans", uid, [&]() -> DbResult<std::int64_t> {
            auto project_id = project_of(merge, plan.text("project_uid"));
            // Keeps progress within 0 to 100: a pulled 140 is stored as 100 and -5 as 0. The
            // digest takes the clamped number too, so it matches what a stored row would give.
            auto progress = std::clamp<std::int64_t>(plan.integer("progress"), 0, 100);
            auto status = sync_plan_status(plan.text("status"));
            auto local = TRY(find.row(
                [](Statement& row) -> DbResult<LocalPlan> {
                    return LocalPlan { TRY(read_local_row(row)), TRY(row.column_optional_int64(3)),
                        TRY(row.column_optional_int64(4)).has_value() };
                },
                uid));
            auto deleted_at = sync_deleted_at(plan);
            if (!local) {
                if (deleted_at)
                    return 0;
                TRY(merge.write(insert, uid, plan.text("title"), plan.text("note"), plan.optional_integer("due_at"),
                    progress, status, project_id, plan.optional_integer("completed_at"), plan.integer("created_at"),
                    plan.integer("updated_at"), plan.integer("rev"), plan.text("workspace_id")));
                return 1;
            }
            // A pulled plan without a completion time never clears the local one.
            auto completed_at = plan.optional_integer("completed_at");
            // Done before the digest is built, so that the comparison sees the completion time the
            // update would write.
            if (!completed_at)
                completed_at = local->completed_at;
            // A full tie is broken by what the update writes, as it writes it.
            auto pulled_digest = [&] {
                return sync_content_digest(
                    { plan.text("title"), plan.text("note"), sync_digest_number(plan.optional_integer("due_at")),
                        std::to_string(progress), status, project_id ? plan.text("project_uid") : std::string(),
                        sync_digest_number(completed_at), deleted_at ? "1" : "0", plan.text("workspace_id") });
            };
            auto wins = TRY(sync_pulled_wins_with_tie_break(
                plan, local->row.updated_at, local->row.rev, pulled_digest, [&]() -> DbResult<std::string> {
                    auto digest = TRY(content.row(
                        [](Statement& row) -> DbResult<std::string> {
                            return sync_content_digest({ TRY(row.column_text(0)), TRY(row.column_text(1)),
                                sync_digest_number(TRY(row.column_optional_int64(2))),
                                std::to_string(TRY(row.column_int64(3))), TRY(row.column_text(4)),
                                TRY(row.column_text(5)), sync_digest_number(TRY(row.column_optional_int64(6))),
                                TRY(row.column_int64(7)) ? "1" : "0", TRY(row.column_text(8)) });
                        },
                        local->row.id));
                    return digest.value_or(std::string());
                }));
            if (!wins)
                return 0;
            // As with notes, a deletion changes just the deletion mark, the version fields and the
            // workspace; the plan's own content stays as it is here.
            if (deleted_at) {
                TRY(merge.write(trash, local->row.id, deleted_at, plan.integer("updated_at"), plan.integer("rev"),
                    plan.text("workspace_id")));
                return 1;
            }
            if (local->deleted) {
                TRY(merge.several_writes());
                TRY(merge.write(revive, local->row.id));
            }
            TRY(merge.write(update, local->row.id, plan.text("title"), plan.text("note"),
                plan.optional_integer("due_at"), progress, status, project_id, completed_at, plan.integer("updated_at"),
                plan.integer("rev"), plan.text("workspace_id")));
            return 1;
        }));
    }
    return written;
}

// Merges documents with a single update statement for changes, deletions and revivals alike. Needs
// merge.project_ids to be filled.
DbResult<std::int64_t> merge_documents(SyncMerge& merge, std::vector<SyncRecord> const& documents)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT id, updated_at, rev FROM document WHERE uid = ?1"));
    auto content = TRY(SyncStatement::prepare(connection,
        "SELECT title, body, folder, format, deleted_at IS NOT NULL, workspace_id FROM document WHERE id = ?1"));
    auto insert = TRY(SyncStatement::prepare(connection,
        "INSERT INTO document (uid, title, body, folder, format, project_id, created_at, updated_at, rev, "
        "deleted_at, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10)"));
    // deleted_at is written with the rest, so a live record clears the mark without a separate
    // revive. A deletion, unlike one for notes or plans, also overwrites title, body and folder
    // with the pulled values.
    auto update = TRY(SyncStatement::prepare(connection,
        "UPDATE document SET title = ?2, body = ?3, folder = ?4, format = ?5, project_id = ?6, updated_at = ?7, "
        "rev = ?8, deleted_at = ?9, workspace_id = ?10 WHERE id = ?1"));
    std::int64_t written = 0;
    for (auto const& document : documents) {
        auto const& uid = document.text("uid");
        if (uid.empty())
            continue;
        auto document_bytes = document.text("title").size() + document.text("body").size();
        written += TRY(merge.apply("documents", uid, document_bytes, [&]() -> DbResult<std::int64_t> {
            auto project_id = project_of(merge, document.text("project_uid"));
            // Exactly "text" stays; every other value, an empty one included, is stored as
            // "markdown".
            std::string_view format = document.text("format") == "text" ? "text" : "markdown";
            auto local = TRY(find.row(read_local_row, uid));
            auto deleted_at = sync_deleted_at(document);
            if (!local) {
                if (deleted_at)
                    return 0;
                TRY(merge.write(insert, uid, document.text("title"), document.text("body"), document.text("folder"),
                    format, project_id, document.integer("created_at"), document.integer("updated_at"),
                    document.integer("rev"), document.text("workspace_id")));
                return 1;
            }
            auto pulled_digest = [&] {
                return sync_content_digest({ document.text("title"), document.text("body"), document.text("folder"),
                    format, deleted_at ? "1" : "0", document.text("workspace_id") });
            };
            auto wins = TRY(sync_pulled_wins_with_tie_break(
                document, local->updated_at, local->rev, pulled_digest, [&]() -> DbResult<std::string> {
                    auto digest = TRY(content.row(
                        [](Statement& row) -> DbResult<std::string> {
                            return sync_content_digest({ TRY(row.column_text(0)), TRY(row.column_text(1)),
                                TRY(row.column_text(2)), TRY(row.column_text(3)), TRY(row.column_int64(4)) ? "1" : "0",
                                TRY(row.column_text(5)) });
                        },
                        local->id));
                    return digest.value_or(std::string());
                }));
            if (!wins)
                return 0;
            TRY(merge.write(update, local->id, document.text("title"), document.text("body"), document.text("folder"),
                format, project_id, document.integer("updated_at"), document.integer("rev"), deleted_at,
                document.text("workspace_id")));
            return 1;
        }));
    }
    return written;
}

} // namespace

std::string_view sync_project_status(std::string_view status)
{
    // Returns the matching literal, not the argument, so the result stays valid after the text
    // passed in is gone.
    for (std::string_view kept : { "paused", "archived", "done" }) {
        if (status == kept)
            return kept;
    }
    return "active";
}

std::string_view sync_plan_status(std::string_view status)
{
    return status == "done" || status == "completed" ? "done" : "open";
}

// For a single slug outside a merge: prepares its own probe, then follows the same search as
// merge_projects.
DbResult<std::string> sync_project_slug(Connection const& connection, std::string_view stored_name)
{
    auto probe = TRY(SyncStatement::prepare(connection, SLUG_PROBE_SQL));
    return project_slug(probe, stored_name);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_documents(
    Connection const& connection, SyncProjectUids const& project_uids)
{
    // There is no filter on deleted_at, so soft-deleted documents are read too and their deletion
    // reaches the other devices.
    return sync_read_rows(connection,
        "SELECT uid, title, body, folder, format, project_id, workspace_id, created_at, updated_at, rev, deleted_at "
        "FROM document",
        SYNC_DOC_REC, &project_uids);
}

DbResult<std::vector<SyncRecord>> sync_snapshot_settings(Connection const& connection)
{
    auto statement = TRY(connection.prepare("SELECT key, value, updated_at FROM pref"));
    std::vector<SyncRecord> settings;
    while (TRY(statement.step())) {
        // The key is checked first, so a row that stays on this device is never turned into a
        // record. The text view is used before the statement steps on to the next row.
        if (is_synced_pref_key(TRY(statement.column_text_view(0))))
            settings.push_back(TRY(sync_read_row(statement, SYNC_SETTING_REC)));
    }
    return settings;
}

// Settings carry no rev and no deletion mark, so updated_at alone decides and no digest is
// compared.
DbResult<std::int64_t> sync_merge_settings(SyncMerge& merge, std::vector<SyncRecord> const& settings)
{
    auto const& connection = merge.connection();
    auto find = TRY(SyncStatement::prepare(connection, "SELECT updated_at FROM pref WHERE key = ?1"));
    auto insert
        = TRY(SyncStatement::prepare(connection, "INSERT INTO pref (key, value, updated_at) VALUES (?1, ?2, ?3)"));
    auto update = TRY(SyncStatement::prepare(connection, "UPDATE pref SET value = ?2, updated_at = ?3 WHERE key = ?1"));
    std::int64_t written = 0;
    for (auto const& setting : settings) {
        auto key = trim_white_space(setting.text("key"));
        if (key.empty())
            continue;
        written += TRY(merge.apply("settings", key, [&]() -> DbResult<std::int64_t> {
            auto updated_at = setting.integer("updated_at");
            auto local = TRY(find.row([](Statement& row) { return row.column_int64(0); }, key));
            // On equal times the local value stays: with a local time of 100, a pulled 100 is
            // ignored and a pulled 101 is written.
            if (local && *local >= updated_at)
                return 0;
            // Both statements number their parameters alike (key, value, updated_at), which lets
            // one call serve either of them.
            TRY(merge.write(local ? update : insert, key, setting.text("value"), updated_at));
            return 1;
        }));
    }
    return written;
}

// The order matters: plans and documents look up their project in the map that merge_projects
// rebuilds. Settings are not part of this and have their own function. An error in one section
// ends the call, so later sections are not tried.
DbResult<std::int64_t> sync_merge_workbench(SyncMerge& merge, Payload const& pulled)
{
    std::int64_t written = TRY(merge_projects(merge, pulled.projects));
    written += TRY(merge_notes(merge, pulled.notes));
    written += TRY(merge_plans(merge, pulled.plans));
    written += TRY(merge_documents(merge, pulled.documents));
    return written;
}

// Runs one section after another and stops at the first error, returning no partial payload.
DbResult<Payload> sync_snapshot_db_rows(Connection const& connection)
{
    Payload rows;
    rows.projects = TRY(sync_read_rows(connection,
        "SELECT uid, name, summary, status, workspace_id, created_at, updated_at, rev, deleted_at FROM project",
        SYNC_PROJECT_REC));
    SyncProjectUids project_uids;
    {
        // Covers soft-deleted projects as well, so a plan or document that belongs to one still
        // travels with its project uid. It must be complete before plans and documents are read,
        // since both swap their project_id through it.
        auto map = TRY(connection.prepare("SELECT id, uid FROM project"));
        while (TRY(map.step()))
            project_uids.emplace(TRY(map.column_int64(0)), TRY(map.column_text(1)));
    }
    rows.notes = TRY(sync_read_rows(connection,
        "SELECT uid, title, body, pinned, workspace_id, created_at, updated_at, rev, deleted_at FROM note",
        SYNC_NOTE_REC));
    rows.plans = TRY(sync_read_rows(connection,
        "SELECT uid, title, note, due_at, progress, status, project_id, completed_at, workspace_id, created_at, "
        "updated_at, rev, deleted_at FROM plan",
        SYNC_PLAN_REC, &project_uids));
    rows.documents = TRY(sync_snapshot_documents(connection, project_uids));
    rows.settings = TRY(sync_snapshot_settings(connection));
    rows.ledger = TRY(sync_snapshot_ledger(connection));
    rows.daily_ledger = TRY(sync_snapshot_daily_ledger(connection));
    rows.books = TRY(sync_snapshot_books(connection));
    rows.book_texts = TRY(sync_snapshot_book_texts(connection));
    rows.quotes = TRY(sync_snapshot_quotes(connection));
    rows.reading = TRY(sync_snapshot_reading(connection));
    rows.learn_topics = TRY(sync_snapshot_learn_topics(connection));
    rows.learn_materials = TRY(sync_snapshot_learn_materials(connection));
    rows.learn_notes = TRY(sync_snapshot_learn_notes(connection));
    rows.digest = TRY(sync_snapshot_digest(connection));
    return rows;
}

} // namespace Quill
