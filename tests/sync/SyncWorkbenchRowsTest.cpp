/*
 * Checks how rows pulled from another device merge into a local database, and what a snapshot of
 * that database carries. Most tests run one path: seed a SyncDevice with SQL, build a Payload by
 * hand or from JSON, merge it, then read the tables, the returned row count and the device's log.
 * Rules shared by projects, notes, plans and documents are driven from one table, while slugs,
 * statuses, plan links and settings have tests of their own. The last test seeds two devices and
 * exchanges their snapshots. State lives in each test's own devices, so the tests can run in any
 * order.
 */
#include "SyncRowsFixture.h"

#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

using Null = std::monostate;

// One of the four workbench tables: a local row to start from, the pulled record's section and the column whose
// value shows which side won.
struct WorkbenchTable {
    // Doubles as the SQL table name that the tests splice into their queries, so it must match the
    // schema.
    char const* name;
    // The project seed binds ?1 twice, as uid and as slug, because its slug column needs a value
    // and the uid is already distinct.
    char const* seed; // ?1 uid, ?2 text, ?3 updated_at, ?4 rev
    // A pointer to member lets one test body push records into whichever section the table uses,
    // through pulled.*table.section.
    std::vector<SyncRecord> Payload::*section;
    SyncRecordShape const* shape;
    char const* text_field;
    char const* text_column;
};

WorkbenchTable const WORKBENCH_TABLES[] = {
    { "project", "INSERT INTO project (uid, name, slug, created_at, updated_at, rev) VALUES (?1, ?2, ?1, 1, ?3, ?4)",
        &Payload::projects, &SYNC_PROJECT_REC, "name", "name" },
    { "note", "INSERT INTO note (uid, body, created_at, updated_at, rev) VALUES (?1, ?2, 1, ?3, ?4)", &Payload::notes,
        &SYNC_NOTE_REC, "body", "body" },
    { "plan", "INSERT INTO plan (uid, title, created_at, updated_at, rev) VALUES (?1, ?2, 1, ?3, ?4)", &Payload::plans,
        &SYNC_PLAN_REC, "title", "title" },
    { "document", "INSERT INTO document (uid, title, created_at, updated_at, rev) VALUES (?1, ?2, 1, ?3, ?4)",
        &Payload::documents, &SYNC_DOC_REC, "title", "title" },
};

} // namespace

// Each case sets one pulled row against a local row at time 100, revision 5. Time is compared
// first, so 101 with rev 1 wins and 99 with rev 9 loses; the revision counts only when the times
// are equal, so 100 with rev 6 wins.
TEST(SyncWorkbenchRows, NewerTimeThenHigherRevisionWins)
{
    struct Case {
        std::int64_t updated_at;
        std::int64_t rev;
        bool wins;
    };
    // The local row has updated_at 100 and rev 5.
    Case const cases[] = { { 100, 6, true }, { 100, 5, false }, { 100, 4, false }, { 101, 1, true }, { 99, 9, false },
        { -5, 99, false } };
    for (auto const& table : WORKBENCH_TABLES) {
        for (auto const& c : cases) {
            SCOPED_TRACE(fmt::format("{} at {} rev {}", table.name, c.updated_at, c.rev));
            // Notes and documents break a full tie by content, alike on both sides: each device, holding one text
            // and pulling the other's, ends with the same one.
            bool tie = c.updated_at == 100 && c.rev == 5;
            // The name is a char const*, so one side is made a string_view to compare characters
            // rather than addresses.
            if (tie && (table.name == std::string_view("note") || table.name == std::string_view("document"))) {
                std::vector<std::string> kept;
                // The second round swaps the two texts, playing the other device of the pair; each
                // round has its own database.
                for (auto [mine, theirs] : { std::pair { "local", "pulled" }, std::pair { "pulled", "local" } }) {
                    SyncDevice device;
                    device.exec(table.seed, "u1", mine, 100, 5);
                    Payload pulled;
                    (pulled.*table.section)
                        .push_back(sync_rec(*table.shape,
                            { { "uid", "u1" }, { table.text_field, theirs }, { "updated_at", 100 }, { "rev", 5 } }));
                    device.merge(pulled);
                    kept.push_back(
                        device.text(fmt::format("SELECT {} FROM {} WHERE uid = 'u1'", table.text_column, table.name)));
                }
                // Only agreement is required. Which of the two texts survives is left open.
                EXPECT_EQ(kept[0], kept[1]);
                continue;
            }
            // Projects and plans break a full tie by their whole record, which a hand-made pulled record does not
            // match: AFullTieEndsAlikeOnBothDevicesForEveryRowKind exchanges real snapshots.
            if (tie)
                continue;
            // A new device for each case keeps the local row at 100 and 5; a win in an earlier
            // case would otherwise change what the next one is compared with.
            SyncDevice device;
            device.exec(table.seed, "u1", "local", 100, 5);
            Payload pulled;
            (pulled.*table.section)
                .push_back(sync_rec(*table.shape,
                    { { "uid", "u1" }, { table.text_field, "pulled" }, { "updated_at", c.updated_at },
                        { "rev", c.rev } }));
            // The merge returns the number of rows it wrote, so a losing record counts as 0.
            EXPECT_EQ(device.merge(pulled), c.wins ? 1 : 0);
            EXPECT_EQ(device.text(fmt::format("SELECT {} FROM {} WHERE uid = 'u1'", table.text_column, table.name)),
                c.wins ? "pulled" : "local");
            // The winner's revision is stored as it came, even when it is lower: the record at 101
            // with rev 1 takes the local row from 5 down to 1.
            EXPECT_EQ(
                device.scalar(fmt::format("SELECT rev FROM {} WHERE uid = 'u1'", table.name)), c.wins ? c.rev : 5);
        }
    }
}

// Of the four records two are written, 'fresh' and the one-space uid. A deletion for a row this
// device never had leaves nothing behind, and the empty uid is passed over.
TEST(SyncWorkbenchRows, UnknownRowsAreInsertedOnlyWhenLive)
{
    for (auto const& table : WORKBENCH_TABLES) {
        SCOPED_TRACE(table.name);
        SyncDevice device;
        Payload pulled;
        auto& section = pulled.*table.section;
        section.push_back(
            sync_rec(*table.shape, { { "uid", "gone" }, { table.text_field, "x" }, { "deleted_at", 50 } }));
        // No deleted_at is given, which must end up as NULL and so as a live row. The explicit rev
        // of 0 must be stored as 0, not raised to some starting value.
        section.push_back(sync_rec(*table.shape, { { "uid", "fresh" }, { table.text_field, "y" }, { "rev", 0 } }));
        section.push_back(sync_rec(*table.shape, { { "uid", "" }, { table.text_field, "skipped" } }));
        section.push_back(sync_rec(*table.shape, { { "uid", " " }, { table.text_field, "blank uid" } }));
        EXPECT_EQ(device.merge(pulled), 2);
        EXPECT_EQ(device.scalar(fmt::format("SELECT count(*) FROM {} WHERE uid = 'gone'", table.name)), 0);
        EXPECT_EQ(device.optional_scalar(fmt::format("SELECT deleted_at FROM {} WHERE uid = 'fresh'", table.name)),
            std::nullopt);
        EXPECT_EQ(device.scalar(fmt::format("SELECT rev FROM {} WHERE uid = 'fresh'", table.name)), 0);
        // A uid of one space is a uid like any other; only the empty one is skipped.
        EXPECT_EQ(device.scalar(fmt::format("SELECT count(*) FROM {} WHERE uid = ' '", table.name)), 1);
        // Skipped records are normal and are not reported; the log is for rows the database
        // refused.
        EXPECT_TRUE(device.log.empty());

        // A row removed outright comes back while a pulled document still carries it live.
        device.exec(fmt::format("DELETE FROM {} WHERE uid = 'fresh'", table.name));
        // The same payload is merged again and only 'fresh' counts: the one-space row is already
        // there with the same content, so it is not written a second time.
        EXPECT_EQ(device.merge(pulled), 1);
        EXPECT_EQ(device.scalar(fmt::format("SELECT count(*) FROM {} WHERE uid = 'fresh'", table.name)), 1);
    }
}

// Follows a pulled name to its slug: the name is trimmed, a blank one is replaced, the slug is
// derived, and a number is added if a live project holds it.
TEST(SyncWorkbenchRows, InsertedProjectsGetFreeSlugs)
{
    struct Case {
        char const* name;
        char const* slug;
    };
    // Letters and digits of any script, '_' and '-' appear in the slugs, other punctuation is
    // dropped, and each inner space becomes its own '-', so two spaces give "a--b". A name with
    // nothing left, such as "!!!", falls back to "project"; that and "project-2" are taken, so it
    // gets "project-3".
    Case const cases[] = {
        { "Q3 Launch! (beta)", "Q3-Launch-beta" },
        { "a  b", "a--b" },
        { "!!!", "project-3" }, // project and project-2 are held by live projects
        { "  ", "未命名项目-2" }, // the name becomes 未命名项目, which a live project holds
        { "Ünïcode_名前 ٣", "Ünïcode_名前-٣" },
        { "  padded\t", "padded" },
    };
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES "
                "('h1', 'p', 'project', 1, 1), ('h2', 'p', 'project-2', 1, 1), ('h3', 'u', '未命名项目', 1, 1), "
                "('h4', 'gone', 'project-3', 1, 1)");
    // A deleted project keeps its slug without blocking it.
    device.exec("UPDATE project SET deleted_at = 5 WHERE uid = 'h4'");
    Payload pulled;
    int serial = 0;
    for (auto const& c : cases)
        pulled.projects.push_back(
            sync_rec(SYNC_PROJECT_REC, { { "uid", fmt::format("n{}", ++serial) }, { "name", c.name } }));
    EXPECT_EQ(device.merge(pulled), static_cast<std::int64_t>(std::size(cases)));
    // Restarted so that the second loop rebuilds the same uids, n1 to n6, in the same order as the
    // cases.
    serial = 0;
    for (auto const& c : cases) {
        auto uid = fmt::format("n{}", ++serial);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device.text("SELECT slug FROM project WHERE uid = ?1", uid), c.slug);
        // A pulled project gets an empty folder, not one derived from its name or slug.
        EXPECT_EQ(device.text("SELECT folder FROM project WHERE uid = ?1", uid), "");
    }
    // The stored name is changed as well as the slug: blanks alone become the placeholder name,
    // and the padding, tab included, is cut from n6.
    EXPECT_EQ(device.text("SELECT name FROM project WHERE uid = 'n4'"), "未命名项目");
    EXPECT_EQ(device.text("SELECT name FROM project WHERE uid = 'n6'"), "padded");
}

// The probing is bounded: the plain slug, then -2 up to -499, and after that the process id as
// suffix, without trying further numbers.
TEST(SyncWorkbenchRows, SlugProbesEndWithTheProcessId)
{
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES ('h1', 'x', 'x', 1, 1)");
    // With h1 on plain "x", this fills every numbered candidate, so 499 live projects hold "x" and
    // "x-2" to "x-499".
    for (int number = 2; number <= 499; ++number)
        device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES (?1, 'x', ?2, 1, 1)",
            fmt::format("h{}", number), fmt::format("x-{}", number));
    auto slug = sync_project_slug(device.db(), "x");
    ASSERT_TRUE(slug);
    EXPECT_EQ(*slug, fmt::format("x-{}", getpid()));
    // Freeing the last candidate shows that 499 itself is still tried before the process id is
    // used.
    device.exec("DELETE FROM project WHERE slug = 'x-499'");
    EXPECT_EQ(sync_project_slug(device.db(), "x").value_or(""), "x-499");
}

// Matching is by exact text, with no trimming or case folding, so "Done" and " paused" count as
// unknown. An unknown status becomes "active" for a project and "open" for a plan.
TEST(SyncWorkbenchRows, StatusesAreExact)
{
    struct Case {
        char const* pulled;
        std::string_view project;
        std::string_view plan;
    };
    // The two kinds have different vocabularies, so each value goes through both functions:
    // "completed" means done for a plan but is unknown to a project, and "paused" is the reverse.
    Case const cases[] = { { "paused", "paused", "open" }, { "archived", "archived", "open" },
        { "done", "done", "done" }, { "completed", "active", "done" }, { "Done", "active", "open" },
        { " paused", "active", "open" }, { "in_progress", "active", "open" }, { "", "active", "open" } };
    for (auto const& c : cases) {
        EXPECT_EQ(sync_project_status(c.pulled), c.project) << c.pulled;
        EXPECT_EQ(sync_plan_status(c.pulled), c.plan) << c.pulled;
    }
}

// Starts from JSON rather than hand-made records, so the reading of loosely typed fields is
// covered together with the merge.
TEST(SyncWorkbenchRows, NotesKeepTheirTitleAndReadPinnedLeniently)
{
    SyncDevice device;
    device.exec(
        "INSERT INTO note (uid, title, body, created_at, updated_at, rev) VALUES ('n', 'kept', 'old', 1, 1, 1)");
    auto document = sync_payload_from_json(R"({"v":2,"notes":[
        {"uid":"n","title":"","body":"new","updated_at":2},
        {"uid":"p1","pinned":true},{"uid":"p2","pinned":"YES "},{"uid":"p3","pinned":1.5},
        {"uid":"p4","pinned":"no"},{"uid":"p5","pinned":null},{"uid":"p6","pinned":2},{"uid":"p7","pinned":1}]})");
    ASSERT_TRUE(document) << document.error();
    // Eight notes are pulled and seven written; p6 is the one refused.
    EXPECT_EQ(device.merge(*document), 7);
    // An empty pulled title does not wipe the local one, although the same record wins and
    // replaces the body.
    EXPECT_EQ(device.text("SELECT title FROM note WHERE uid = 'n'"), "kept");
    EXPECT_EQ(device.text("SELECT body FROM note WHERE uid = 'n'"), "new");
    // The boolean true, "YES " with its capitals and trailing space, and 1.5 all read as 1, while
    // "no" and null read as 0. The whole number 2 is passed on unchanged, which is why p6 reaches
    // the CHECK.
    for (auto [uid, pinned] :
        { std::pair { "p1", 1 }, { "p2", 1 }, { "p3", 1 }, { "p4", 0 }, { "p5", 0 }, { "p7", 1 } })
        EXPECT_EQ(device.scalar("SELECT pinned FROM note WHERE uid = ?1", uid), pinned) << uid;
    // pinned 2 breaks the table's CHECK: that note alone is refused and reported, the ones after it still merged.
    EXPECT_EQ(device.scalar("SELECT count(*) FROM note WHERE uid = 'p6'"), 0);
    ASSERT_EQ(device.log.size(), 1u);
    // The report must name both the section and the uid, so that the refused row can be found.
    EXPECT_NE(device.log[0].find("notes"), std::string::npos);
    EXPECT_NE(device.log[0].find("p6"), std::string::npos);

    // Reviving a trashed note takes two writes; a refusal of the second undoes the first too.
    device.exec("UPDATE note SET deleted_at = 3 WHERE uid = 'p1'");
    Payload revive;
    // The time of 9 makes this record win, so the merge does try to revive the note; the pinned
    // value of 3 then fails the same CHECK.
    revive.notes.push_back(
        sync_rec(SYNC_NOTE_REC, { { "uid", "p1" }, { "body", "back" }, { "pinned", 3 }, { "updated_at", 9 } }));
    EXPECT_EQ(device.merge(revive), 0);
    // The old deletion time is back, so no half-revived note remains.
    EXPECT_EQ(device.optional_scalar("SELECT deleted_at FROM note WHERE uid = 'p1'"), 3);
    // The docsize table holds one row per note in the full-text index. Equal counts show that the
    // undone revival left no index entry for the trashed note.
    EXPECT_EQ(device.scalar("SELECT count(*) FROM note_fts_docsize"),
        device.scalar("SELECT count(*) FROM note WHERE deleted_at IS NULL"));
}

// Covers the plan's own rules: progress is clamped to 0 to 100, the status is mapped, and the
// project uid is turned into this database's project_id.
TEST(SyncWorkbenchRows, PlansAreNormalisedAndAttachedByProjectUid)
{
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) "
                "VALUES ('trashed', 't', 't', 1, 1, 9), ('live', 'l', 'l', 1, 1, NULL)");
    device.exec("INSERT INTO plan (uid, title, created_at, updated_at, completed_at, deleted_at) "
                "VALUES ('done-here', 't', 1, 1, 777, NULL), ('in-trash', 'old', 1, 1, NULL, 5)");
    Payload pulled;
    // Every record gets time 10, later than the seeded rows' 1, so the existing plans lose to it
    // and only the listed fields differ between cases.
    auto plan = [](char const* uid, std::initializer_list<SyncFieldValue> more) {
        auto record = sync_rec(SYNC_PLAN_REC, { { "uid", uid }, { "updated_at", 10 } });
        for (auto const& [key, value] : more)
            record.set(key, value);
        return record;
    };
    pulled.plans = {
        plan("over", { { "progress", 150 }, { "status", "completed" }, { "project_uid", "live" } }),
        plan("under", { { "progress", -3 }, { "status", "Done" }, { "project_uid", "nowhere" } }),
        plan("attached", { { "status", "in_progress" }, { "project_uid", "trashed" } }),
        plan("padded", { { "project_uid", " live" } }),
        plan("done-here", { { "title", "still done" }, { "completed_at", Null {} } }),
        plan("in-trash", { { "title", "revived" }, { "due_at", 123 } }),
    };
    EXPECT_EQ(device.merge(pulled), 6);
    // Tells three outcomes apart: 1 when the plan hangs below 'live', 0 when it hangs below
    // another project, and nullopt when it has none, since the LEFT JOIN then yields NULL and
    // comparing NULL gives NULL.
    auto project_of = [&](char const* uid) {
        return device.optional_scalar(
            "SELECT p.uid = 'live' FROM plan LEFT JOIN project p ON p.id = plan.project_id WHERE plan.uid = ?1", uid);
    };
    EXPECT_EQ(device.scalar("SELECT progress FROM plan WHERE uid = 'over'"), 100);
    EXPECT_EQ(device.text("SELECT status FROM plan WHERE uid = 'over'"), "done");
    EXPECT_EQ(project_of("over"), 1);
    EXPECT_EQ(device.scalar("SELECT progress FROM plan WHERE uid = 'under'"), 0);
    EXPECT_EQ(device.text("SELECT status FROM plan WHERE uid = 'under'"), "open");
    // An unknown project uid does not cost the plan: it is merged without a project.
    EXPECT_EQ(device.optional_scalar("SELECT project_id FROM plan WHERE uid = 'under'"), std::nullopt);
    EXPECT_EQ(project_of("attached"), 0) << "a soft-deleted project still takes its plans";
    // The uid is matched exactly, so the leading space in " live" finds no project.
    EXPECT_EQ(device.optional_scalar("SELECT project_id FROM plan WHERE uid = 'padded'"), std::nullopt);
    // A null completed_at does not erase the local completion time, although the new title from
    // the same record is taken.
    EXPECT_EQ(device.scalar("SELECT completed_at FROM plan WHERE uid = 'done-here'"), 777);
    EXPECT_EQ(device.text("SELECT title FROM plan WHERE uid = 'done-here'"), "still done");
    // The record carries no deleted_at, and winning with that absence clears the local 5 and
    // revives the plan.
    EXPECT_EQ(device.optional_scalar("SELECT deleted_at FROM plan WHERE uid = 'in-trash'"), std::nullopt);
    EXPECT_EQ(device.text("SELECT title FROM plan WHERE uid = 'in-trash'"), "revived");
    EXPECT_EQ(device.scalar("SELECT due_at FROM plan WHERE uid = 'in-trash'"), 123);
    // The merge writes no status history.
    EXPECT_EQ(device.scalar("SELECT count(*) FROM plan_event"), 0);
}

// Unlike a note's title, a document's fields are all replaced by the winner, even when that winner
// is a deletion.
TEST(SyncWorkbenchRows, DocumentsTakeTheWholeWinningRecord)
{
    SyncDevice device;
    device.exec("INSERT INTO document (uid, title, body, folder, created_at, updated_at, workspace_id) VALUES "
                "('d', 'old', 'old body', 'f', 1, 1, 'ws')");
    auto document = sync_payload_from_json(R"({"v":2,"documents":[
        {"uid":"d","title":"gone","body":"final","folder":"g","format":"Text","updated_at":2,"deleted_at":7},
        {"uid":"t","format":"text"},{"uid":"m","format":"md"}]})");
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(device.merge(*document), 3);
    // In SQL, || gives NULL if any operand is NULL, so the closing '|' with nothing after it
    // proves that workspace_id became an empty string; the record had none to offer and the local
    // 'ws' is not kept. "Text" with a capital is not the known "text", so the format is markdown.
    EXPECT_EQ(device.text("SELECT title || '|' || body || '|' || folder || '|' || format || '|' || workspace_id "
                          "FROM document WHERE uid = 'd'"),
        "gone|final|g|markdown|");
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM document WHERE uid = 'd'"), 7);
    EXPECT_EQ(device.text("SELECT format FROM document WHERE uid = 't'"), "text");
    EXPECT_EQ(device.text("SELECT format FROM document WHERE uid = 'm'"), "markdown");
}

// A slug must be unique among live projects only, so the seed may hold 'same' twice while 'old' is
// deleted. Reviving 'old' would make two live holders.
TEST(SyncWorkbenchRows, RevivedProjectOnAHeldSlugIsRefusedAlone)
{
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) VALUES "
                "('old', 'a', 'same', 1, 1, 5), ('holder', 'b', 'same', 1, 1, NULL)");
    Payload pulled;
    pulled.projects.push_back(sync_rec(SYNC_PROJECT_REC, { { "uid", "old" }, { "name", "a" }, { "updated_at", 9 } }));
    pulled.projects.push_back(sync_rec(SYNC_PROJECT_REC, { { "uid", "next" }, { "name", "c" }, { "updated_at", 9 } }));
    // Only 'next' counts. It comes after the refused record, which shows that one failure does not
    // stop the section.
    EXPECT_EQ(device.merge(pulled), 1);
    EXPECT_EQ(device.scalar("SELECT deleted_at FROM project WHERE uid = 'old'"), 5);
    // The time stays at 1 instead of 9, so none of the refused update was kept. With 9 stored, the
    // same record would no longer be newer on a later merge.
    EXPECT_EQ(device.scalar("SELECT updated_at FROM project WHERE uid = 'old'"), 1);
    EXPECT_EQ(device.scalar("SELECT count(*) FROM project WHERE uid = 'next'"), 1);
    ASSERT_EQ(device.log.size(), 1u);
    // The log passes on SQLite's own constraint message, which contains this word.
    EXPECT_NE(device.log[0].find("UNIQUE"), std::string::npos) << device.log[0];
}

// A project_id means something only inside one database, so a snapshot carries the project's uid
// in its place.
TEST(SyncWorkbenchRows, SnapshotCarriesProjectUidsAndFailsOnAWrongStorageClass)
{
    SyncDevice device;
    device.exec("INSERT INTO project (uid, name, slug, created_at, updated_at, deleted_at) "
                "VALUES ('p', 'p', 'p', 1, 1, 3)");
    device.exec("INSERT INTO plan (uid, title, created_at, updated_at, project_id) VALUES "
                "('a', 't', 1, 1, (SELECT id FROM project WHERE uid = 'p')), ('b', 't', 1, 1, 999), "
                "('c', 't', 1, 1, NULL)");
    auto rows = device.snapshot();
    ASSERT_EQ(rows.plans.size(), 3u);
    // The project is deleted, yet its uid still travels with the plan, in line with the merge,
    // which attaches plans to deleted projects too.
    EXPECT_EQ(rows.plans[0].text("project_uid"), "p");
    // An id with no project behind it and a NULL id look the same in a snapshot: an empty uid.
    EXPECT_EQ(rows.plans[1].text("project_uid"), "");
    EXPECT_EQ(rows.plans[2].text("project_uid"), "");
    ASSERT_EQ(rows.projects.size(), 1u);
    // Deleted rows are part of the snapshot; without them other devices would not learn of the
    // deletion.
    EXPECT_EQ(rows.projects[0].optional_integer("deleted_at"), 3);
    EXPECT_TRUE(rows.finance.empty());

    // SQLite's column affinity does not convert blobs, so the note keeps blob storage, and the
    // snapshot must fail as a whole rather than send a converted value.
    device.exec("UPDATE plan SET note = X'41' WHERE uid = 'c'");
    auto failed = sync_snapshot_db_rows(device.db());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::Sqlite);
}

// The two directions filter differently: 'ui.close_action' and 'weather.cache' are left out of the
// snapshot, yet a pulled 'ui.close_action' is still merged.
TEST(SyncWorkbenchRows, SettingsTravelByKeyAndMergeByTime)
{
    SyncDevice device;
    device.exec("INSERT INTO pref (key, value, updated_at) VALUES ('dash.quadrant', 'local', 50), "
                "('ui.close_action', 'exit', 1), ('weather.cache', '{}', 1), ('dash.cards.order', 'a', 1), "
                "('calendar.skin', 'old', 10)");
    auto rows = device.snapshot();
    std::vector<std::string> keys;
    for (auto const& setting : rows.settings)
        keys.push_back(setting.text("key"));
    // Sorted first, so that the check does not depend on the order in which the snapshot lists its
    // settings.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string> { "calendar.skin", "dash.cards.order", "dash.quadrant" }));

    Payload pulled;
    pulled.settings = {
        sync_rec(
            SYNC_SETTING_REC, { { "key", " dash.quadrant\u3000" }, { "value", "same time" }, { "updated_at", 50 } }),
        sync_rec(SYNC_SETTING_REC, { { "key", "calendar.skin" }, { "value", "new" }, { "updated_at", 11 } }),
        sync_rec(SYNC_SETTING_REC, { { "key", "ui.close_action" }, { "value", "hide" }, { "updated_at", 2 } }),
        sync_rec(SYNC_SETTING_REC, { { "key", "  " }, { "value", "nothing" } }),
        sync_rec(SYNC_SETTING_REC, { { "key", "shell.sections" }, { "value", "x" }, { "updated_at", 3 } }),
    };
    // The three are 'calendar.skin' (11 beats 10), 'ui.close_action' (2 beats 1) and the new
    // 'shell.sections'. The padded 'dash.quadrant' is trimmed, ideographic space included, and
    // then loses because its time of 50 only equals the local one; untrimmed it would be inserted
    // as a fourth row. The key made of spaces is skipped.
    EXPECT_EQ(device.merge(pulled), 3);
    EXPECT_EQ(device.text("SELECT value FROM pref WHERE key = 'dash.quadrant'"), "local");
    EXPECT_EQ(device.text("SELECT value FROM pref WHERE key = 'calendar.skin'"), "new");
    EXPECT_EQ(device.text("SELECT value FROM pref WHERE key = 'ui.close_action'"), "hide");
    EXPECT_EQ(device.text("SELECT value FROM pref WHERE key = 'shell.sections'"), "x");
    EXPECT_EQ(device.scalar("SELECT count(*) FROM pref WHERE trim(key) = ''"), 0);
}

// Two devices save one row in the same millisecond at the same revision, each with its own text, and exchange their
// snapshots: every synced row kind ends with the same text on both, whichever device merges first.
TEST(SyncWorkbenchRows, AFullTieEndsAlikeOnBothDevicesForEveryRowKind)
{
    // Both statements name the uid 'u1' directly, so seed and read must be changed together.
    struct Kind {
        char const* name;
        char const* seed; // ?1 the device's text
        char const* read;
    };
    Kind const kinds[] = {
        { "project",
            "INSERT INTO project (uid, name, slug, created_at, updated_at, rev) VALUES ('u1', ?1, 'u1', 1, 100, 5)",
            "SELECT name FROM project WHERE uid = 'u1'" },
        { "plan", "INSERT INTO plan (uid, title, created_at, updated_at, rev) VALUES ('u1', ?1, 1, 100, 5)",
            "SELECT title FROM plan WHERE uid = 'u1'" },
        { "note", "INSERT INTO note (uid, body, created_at, updated_at, rev) VALUES ('u1', ?1, 1, 100, 5)",
            "SELECT body FROM note WHERE uid = 'u1'" },
        { "document", "INSERT INTO document (uid, title, created_at, updated_at, rev) VALUES ('u1', ?1, 1, 100, 5)",
            "SELECT title FROM document WHERE uid = 'u1'" },
        { "ledger",
            "INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, created_at, updated_at, rev) "
            "VALUES ('u1', (SELECT id FROM project WHERE uid = 'shared'), 'expense', 100, ?1, 1, 100, 5)",
            "SELECT label FROM ledger_entry WHERE uid = 'u1'" },
        { "daily ledger",
            "INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, updated_at, rev) "
            "VALUES ('u1', 'expense', 100, ?1, '2026-12-18', 1, 100, 5)",
            "SELECT label FROM daily_ledger_entry WHERE uid = 'u1'" },
    };
    for (auto const& kind : kinds) {
        // Both merge orders are tried, since a rule that favours the local or the pulled side
        // could depend on who goes first.
        for (bool a_first : { true, false }) {
            SCOPED_TRACE(fmt::format("{}, {} merges first", kind.name, a_first ? "A" : "B"));
            SyncDevice a;
            SyncDevice b;
            // The shared project is identical on both devices, so the exchange has nothing to
            // decide there. It must be inserted before the seed, because the ledger row looks up
            // its id.
            for (auto* device : { &a, &b }) {
                // The ledger's rows hang below a project both devices already share.
                device->exec("INSERT INTO project (uid, name, slug, created_at, updated_at, rev) "
                             "VALUES ('shared', 'Shared', 'shared', 1, 50, 1)");
                device->exec(kind.seed, device == &a ? "from A" : "from B");
            }
            // Both snapshots are taken before either merge. Taken later, the second would already
            // hold the outcome of the first merge, and the two devices would no longer be deciding
            // the tie independently.
            auto from_a = a.snapshot();
            auto from_b = b.snapshot();
            if (a_first) {
                a.merge(from_b);
                b.merge(from_a);
            } else {
                b.merge(from_a);
                a.merge(from_b);
            }
            EXPECT_EQ(a.text(kind.read), b.text(kind.read));
        }
    }
}
