/*
 * Checks that upgrades carry existing rows over correctly, not just that the schema changes. A
 * test builds the file at the version just before the step of interest, inserts rows that version
 * could hold, closes the connection, migrates to the current version and compares the rows as
 * joined strings. Later steps run too, so an expected value is the combined result of all steps
 * from the starting version on. Inserts must use the columns of the old version, while the queries
 * after migrate use the current ones.
 */
#include "SchemaFixture.h"

#include <regex>

using namespace Quill;
using Quill::Testing::SchemaTest;

namespace {

using Rows = std::vector<std::string>;

// Two workflows, three runs; run 3 (the newest) is deleted again so the AUTOINCREMENT counter is above max(id).
constexpr char const WORKFLOW_ROWS[] = R"sql(
INSERT INTO workflow (id, uid, name, cron, created_at, updated_at) VALUES
    (1, 'flow:1', 'daily', '0 9 * * *', 1, 1),
    (2, 'flow:2', 'by hand', '', 1, 1);
INSERT INTO workflow_step (workflow_id, position, kind) VALUES
    (1, 0, 'note.write'), (1, 1, 'ai.chat'), (1, 2, 'file.write'), (2, 0, 'note.write');
INSERT INTO workflow_run (id, workflow_id, trigger, status, started_at) VALUES
    (1, 1, 'cron', 'succeeded', 10), (2, 1, 'manual', 'failed', 20), (3, 2, 'manual', 'running', 30);
INSERT INTO workflow_run_step (run_id, position, kind, status) VALUES
    (1, 0, 'note.write', 'succeeded'), (1, 1, 'ai.chat', 'succeeded'), (1, 2, 'file.write', 'succeeded'),
    (2, 0, 'note.write', 'succeeded'), (2, 2, 'file.write', 'failed'),
    (3, 0, 'note.write', 'running');
DELETE FROM workflow_run WHERE id = 3;
)sql";

} // namespace

// The old kinds gain a mail prefix: 'translate' becomes 'mail.translate'. Content and hash must
// move unchanged, and neither the old table nor its index may remain.
TEST_F(SchemaTest, UpgradeFromVersion4RenamesCachedMailAnswers)
{
    build_at_version(4);
    auto connection = open_plain();
    exec(connection, R"sql(
        INSERT INTO connector (id, kind, display_name, created_at) VALUES ('imap:1', 'imap', 'Mail', 1);
        INSERT INTO item (id, uid, connector_id, kind, occurred_at, created_at, updated_at)
            VALUES (7, 'u7', 'imap:1', 'mail', 1, 1, 1);
        INSERT INTO mail_ai_result VALUES (7, 'translate', 'm', 'h1', '译文', 100), (7, 'summarize', 'm', 'h2', '摘要', 200);
    )sql");
    // Assigning an empty Connection lets go of the open one before the runner opens the file for
    // itself.
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();
    EXPECT_EQ(texts(connection, "SELECT kind || '|' || content || '|' || body_hash FROM ai_item_result ORDER BY kind"),
        (Rows { "mail.summarize|摘要|h2", "mail.translate|译文|h1" }));
    EXPECT_EQ(scalar(connection,
                  "SELECT count(*) FROM sqlite_master WHERE name LIKE 'mail_ai_result%' "
                  "OR name = 'idx_mail_ai_result_item'"),
        0);
    // Any task id is accepted now, and the answers still go with their item.
    exec(connection, "INSERT INTO ai_item_result VALUES (7, 'feed.summarize.en', 'm', 'h', 'x', 1)");
    // The cascade depends on foreign_keys being on for this connection, since SQLite keeps that
    // setting per connection and not in the file.
    exec(connection, "DELETE FROM item WHERE id = 7");
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM ai_item_result"), 0);
}

TEST_F(SchemaTest, UpgradeFromVersion11IndexesExistingTextAndRewritesOldRows)
{
    build_at_version(11);
    auto connection = open_plain();
    // The rows are chosen for later steps: a finished plan without a completion time, folders with
    // old and user-made names, and two providers of which one has the id 'default'.
    exec(connection, R"sql(
        INSERT INTO plan (uid, title, note, status, created_at, updated_at) VALUES
            ('plan:a', '季度复盘', 'quarterly review', 'done', 1, 1);
        INSERT INTO note (uid, body, created_at, updated_at) VALUES ('note:a', 'Meeting Minutes', 1, 1);
        INSERT INTO document (uid, title, body, folder, created_at, updated_at) VALUES
            ('doc:1', '概览', 'text', '01-概览', 1, 1),
            ('doc:2', '素材', 'text', '04-素材', 1, 2),
            ('doc:3', '产出', 'text', '05-产出', 1, 3),
            ('doc:4', '自己的', 'text', 'mine', 1, 4);
        INSERT INTO ai_provider (id, kind, base_url, model, created_at, updated_at) VALUES
            ('default', 'openai', 'https://api.example.com', 'gpt-x', 1, 1),
            ('p1x1', 'anthropic', 'https://other.example.com', 'claude-y', 2, 2);
    )sql");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();

    // Version 12 indexed what was there; case does not matter.
    EXPECT_EQ(scalar(connection, "SELECT rowid FROM plan_fts WHERE plan_fts MATCH '季度复'"), 1);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM note_fts WHERE note_fts MATCH 'meeting'"), 1);
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM document_fts WHERE document_fts MATCH '自己的'"), 1);
    // Version 14: first revision, live, global; version 10 never invents a completion time.
    EXPECT_EQ(texts(connection,
                  "SELECT rev || '|' || ifnull(deleted_at, 'live') || '|' || workspace_id || '|' || "
                  "ifnull(completed_at, 'none') FROM plan"),
        (Rows { "1|live||none" }));
    // The note was inserted without a title, so an empty title followed by revision 1 reads "1". A
    // NULL title would make the whole expression NULL and show up as "<null>".
    EXPECT_EQ(texts(connection, "SELECT title || rev FROM note"), (Rows { "1" }));
    // Version 34.
    EXPECT_EQ(texts(connection, "SELECT folder FROM document ORDER BY id"),
        (Rows { "01-立项", "03-执行", "04-交付", "mine" }));
    // Version 16.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM learn_topic WHERE created_at = 0 AND rev = 1"), 8);
    // Version 17.
    EXPECT_EQ(texts(connection,
                  "SELECT id || '|' || name || '|' || is_active || '|' || has_key FROM ai_provider "
                  "ORDER BY id"),
        (Rows { "default|gpt-x|1|1", "p1x1|claude-y|0|0" }));
    // Calls execute_batch directly because the statement is meant to fail: the schema refuses a
    // second active provider, and exec would turn that into a test failure.
    auto second_active = connection.execute_batch("UPDATE ai_provider SET is_active = 1 WHERE id = 'p1x1'");
    EXPECT_FALSE(second_active);

    // Rank 1 asks FTS5 to compare an external-content index with its content table too. A mismatch
    // makes the statement fail, and exec reports it.
    for (char const* table : { "plan_fts", "note_fts", "document_fts" })
        exec(connection, fmt::format("INSERT INTO {0}({0}, rank) VALUES ('integrity-check', 1)", table));
}

// Takes the workflow rows through the step that adds edges and parents and later through the
// rebuild at version 40, so the steps listed here have survived both.
TEST_F(SchemaTest, UpgradeFromVersion20ChainsWorkflowsAndKeepsEveryRunStep)
{
    build_at_version(20);
    auto connection = open_plain();
    exec(connection, WORKFLOW_ROWS);
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();

    // Version 21.
    EXPECT_EQ(texts(connection,
                  "SELECT workflow_id || ':' || from_position || '>' || to_position FROM workflow_edge "
                  "ORDER BY workflow_id, to_position"),
        (Rows { "1:0>1", "1:1>2" }));
    // A run step gets the position before it as parent only if that position exists in the same
    // run. Run 2 recorded positions 0 and 2, so its step 2 has no parent. Run 3 is absent because
    // deleting it also deleted its step.
    EXPECT_EQ(texts(connection,
                  "SELECT run_id || ':' || position || '<' || ifnull(parent, '-') FROM workflow_run_step "
                  "ORDER BY run_id, position"),
        (Rows { "1:0<-", "1:1<0", "1:2<1", "2:0<-", "2:2<-" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM workflow_step WHERE x = -1 AND y = -1"), 4);
    // Version 40.
    EXPECT_EQ(texts(connection,
                  "SELECT trigger_kind || '|' || launch_mode || '|' || last_fired_day FROM workflow "
                  "ORDER BY id"),
        (Rows { "schedule|once_per_day|", "manual|once_per_day|" }));
}

TEST_F(SchemaTest, UpgradeFromVersion39RebuildsWorkflowRunWithoutLosingSteps)
{
    build_at_version(39);
    auto connection = open_plain();
    exec(connection, WORKFLOW_ROWS);
    // An old dangling row elsewhere is not the rebuild's doing and does not block it.
    exec(connection,
        "PRAGMA foreign_keys = OFF; INSERT INTO agent_message (thread_id, role, created_at) "
        "VALUES (999, 'user', 1); PRAGMA foreign_keys = ON;");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();

    EXPECT_EQ(scalar(connection, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(texts(connection, "SELECT id || '|' || trigger || '|' || status FROM workflow_run ORDER BY id"),
        (Rows { "1|cron|succeeded", "2|manual|failed" }));
    // Three steps of run 1 and two of run 2. Dropping the old table with foreign keys on would
    // have deleted them through the cascade.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM workflow_run_step"), 5);
    // Indexes disappear together with the dropped table, so the rebuild has to create them again.
    EXPECT_EQ(texts(connection,
                  "SELECT name FROM sqlite_master WHERE tbl_name = 'workflow_run' AND type = 'index' "
                  "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (Rows { "idx_workflow_run_open", "idx_workflow_run_started" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'workflow_run_new'"), 0);

    // The wider trigger check, a run id never handed out twice, and the cascade to the steps still in place.
    exec(connection,
        "INSERT INTO workflow_run (workflow_id, trigger, status, started_at) VALUES "
        "(2, 'date_change', 'running', 40)");
    // The highest id left is 2, but run 3 existed once. A rebuild that lost the AUTOINCREMENT
    // counter would hand out 3 again; 4 shows that the counter was carried over.
    EXPECT_EQ(connection.last_insert_rowid(), 4);
    EXPECT_FALSE(connection.execute_batch(
        "INSERT INTO workflow_run (workflow_id, trigger, status, started_at) VALUES (2, 'sometimes', 'running', 1)"));
    exec(connection, "DELETE FROM workflow_run WHERE id = 1");
    // Deleting run 1 takes its three steps along and leaves the two of run 2.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM workflow_run_step"), 2);
    // The one violation left is the message inserted above with thread 999; the rebuild neither
    // added another nor removed this one.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM pragma_foreign_key_check"), 1);
}

// The assets are inserted without a folder, and the upgrade assigns one by kind: 'image' goes to
// folder:kind:image and 'font' to folder:kind:font.
TEST_F(SchemaTest, UpgradeFromVersion28PlacesAssetsInTheirKindFolders)
{
    build_at_version(28);
    auto connection = open_plain();
    exec(connection,
        "INSERT INTO asset (uid, kind, path, created_at, updated_at) VALUES "
        "('asset:1', 'image', '/a.png', 1, 1), ('asset:2', 'font', '/b.ttf', 1, 1)");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();
    EXPECT_EQ(texts(connection,
                  "SELECT a.uid || '>' || f.uid FROM asset a JOIN asset_folder f ON f.id = a.folder_id "
                  "ORDER BY a.id"),
        (Rows { "asset:1>folder:kind:image", "asset:2>folder:kind:font" }));
}

// One asset lies in a user folder and the other in a folder nested inside it. Both must end up in
// the folder of their kind, and neither may be lost when the user folders are deleted.
TEST_F(SchemaTest, UpgradeFromVersion29RemovesUserFolders)
{
    build_at_version(29);
    auto connection = open_plain();
    exec(connection, R"sql(
        INSERT INTO asset_folder (id, uid, name, created_at, updated_at) VALUES (100, 'folder:mine', 'mine', 1, 1);
        INSERT INTO asset_folder (id, uid, parent_id, name, created_at, updated_at)
            VALUES (101, 'folder:sub', 100, 'sub', 1, 1);
        INSERT INTO asset (uid, kind, path, folder_id, created_at, updated_at) VALUES
            ('asset:1', 'svg', '/a.svg', 101, 1, 1), ('asset:2', 'video', '/b.mp4', 100, 1, 1);
    )sql");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();
    EXPECT_EQ(texts(connection,
                  "SELECT a.uid || '>' || f.uid FROM asset a JOIN asset_folder f ON f.id = a.folder_id "
                  "ORDER BY a.id"),
        (Rows { "asset:1>folder:kind:svg", "asset:2>folder:kind:video" }));
    // Only the six seeded kind folders are left, as in a new database.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM asset_folder"), 6);
}

TEST_F(SchemaTest, UpgradeFromVersion35RemovesSamplesAndGivesLedgerEntriesAnIdentity)
{
    build_at_version(35);
    auto connection = open_plain();
    // Most sample rows have a near twin that must survive: the same title in the user's own
    // project 3, the same file name under another host, or a title with one extra space. A removal
    // rule that is too broad loses a twin, and one that is too narrow keeps a sample.
    exec(connection, R"sql(
        INSERT INTO connector (id, kind, display_name, config_json, created_at) VALUES
            ('rss-design', 'rss', 'Renamed by me', '{"url":"https://samples.quillstrand.app/feeds/design.xml"}', 1),
            ('rss-product', 'rss', 'Product', '{"url":"https://samples.quillstrand.app/feeds/product.xml"}', 1),
            ('rss-mine', 'rss', 'Mine', '{"url":"https://example.org/feeds/design.xml"}', 1),
            ('imap:odd', 'imap', 'Odd', '{not json', 1);
        INSERT INTO feed_state (connector_id, created_at, updated_at) VALUES
            ('rss-design', 1, 1), ('rss-product', 1, 1), ('rss-mine', 1, 1);
        INSERT INTO item (id, uid, connector_id, kind, body_text, body_state, occurred_at, created_at, updated_at) VALUES
            (1, 'feed:d:1', 'rss-design', 'feed', '', 'fetched', 1, 1, 1),
            (2, 'feed:p:1', 'rss-product', 'feed', '', 'fetched', 1, 1, 1),
            (3, 'feed:m:1', 'rss-mine', 'feed', '', 'fetched', 1, 1, 1);
        INSERT INTO feed_entry (item_id, connector_id, guid_key) VALUES
            (1, 'rss-design', 'g:1'), (2, 'rss-product', 'g:2'), (3, 'rss-mine', 'g:3');

        INSERT INTO project (id, uid, name, slug, created_at, updated_at) VALUES
            (1, 'prj:1', '示例 · 周末露营清单', 'camping', 1, 1),
            (2, 'prj:2', 'Sample · Weekly Reading', 'reading', 1, 1),
            (3, 'prj:3', '我的露营', 'mine', 1, 1);
        INSERT INTO plan (id, uid, title, project_id, created_at, updated_at, deleted_at) VALUES
            (1, 'plan:1', '比价采购', 1, 1, 1, NULL),
            (2, 'plan:2', '比价采购', 3, 1, 1, NULL),
            (3, 'plan:3', 'Compare prices', NULL, 1, 1, 5),
            (4, 'plan:4', 'Collect this week''s highlights', NULL, 1, 1, NULL),
            (5, 'plan:5', '比价采购 ', NULL, 1, 1, NULL);
        INSERT INTO plan_event (plan_uid, at, to_status) VALUES ('plan:1', 1, 'open'), ('plan:2', 1, 'open');
        INSERT INTO document (uid, title, project_id, created_at, updated_at) VALUES
            ('doc:1', '周末露营', 1, 1, 1), ('doc:2', '周末露营', 3, 1, 1), ('doc:3', 'Deep Work, week 1', NULL, 1, 1);
        INSERT INTO workflow (uid, name, project_id, created_at, updated_at) VALUES
            ('flow:1', 'Camping prep', 2, 1, 1), ('flow:2', 'Camping prep', 3, 1, 1);
        INSERT INTO ledger_entry (project_id, kind, amount_cents, created_at, updated_at) VALUES
            (3, 'budget', 10000, 1, 1), (3, 'expense', 2550, 1, 1);
    )sql");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();

    // Version 36: only the sample addresses, whatever their names; the odd config does not stop the step.
    EXPECT_EQ(texts(connection, "SELECT id FROM connector ORDER BY id"), (Rows { "imap:odd", "rss-mine" }));
    EXPECT_EQ(texts(connection, "SELECT connector_id FROM feed_state"), (Rows { "rss-mine" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM item"), (Rows { "feed:m:1" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM feed_entry"), 1);
    // Versions 37 and 38: sample rows without a live owner go; the user's own and trashed rows stay.
    EXPECT_EQ(texts(connection, "SELECT name FROM project"), (Rows { "我的露营" }));
    // plan:1 goes with sample project 1, and plan:4 has a sample title and no project. plan:2
    // belongs to the user's project, plan:3 is in the trash, and the trailing space in plan:5
    // makes its title a different one.
    EXPECT_EQ(texts(connection, "SELECT uid FROM plan ORDER BY id"), (Rows { "plan:2", "plan:3", "plan:5" }));
    // Events refer to their plan by uid, and the event of the deleted plan:1 has to go with it.
    EXPECT_EQ(texts(connection, "SELECT plan_uid FROM plan_event"), (Rows { "plan:2" }));
    // doc:1 belongs to a sample project and doc:3 has a sample title without a project. doc:2 has
    // the same title as doc:1 but lies in the user's project, so it stays.
    EXPECT_EQ(texts(connection, "SELECT uid FROM document ORDER BY id"), (Rows { "doc:2" }));
    EXPECT_EQ(texts(connection, "SELECT uid FROM workflow ORDER BY id"), (Rows { "flow:2" }));
    // Version 41.
    auto uids = texts(connection, "SELECT uid || '|' || rev || '|' || ifnull(deleted_at, 'live') FROM ledger_entry");
    // Stops the test on any other count, because both elements are read by index below.
    ASSERT_EQ(uids.size(), 2u);
    std::regex form("[0-9a-f]{32}\\|0\\|live");
    for (auto const& uid : uids)
        EXPECT_TRUE(std::regex_match(uid, form)) << uid;
    // The uid must be generated per row; one value computed once for the whole update would give
    // both entries the same identity.
    EXPECT_NE(uids[0], uids[1]);
    for (char const* table : { "plan_fts", "note_fts", "document_fts" })
        exec(connection, fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", table));
}

TEST_F(SchemaTest, UpgradeFromVersion45CopiesFinanceEntriesIntoTheDailyLedger)
{
    build_at_version(45);
    auto connection = open_plain();
    // 'abc' and 'daily:abc' lead to the same new uid, 'DAILY:xyz' already has the prefix in
    // capitals, and 'gone' is a deleted row.
    exec(connection, R"sql(
        INSERT INTO finance_entry (uid, kind, amount_cents, category, note, happened_on, created_at, updated_at,
                                   deleted_at, rev) VALUES
            ('abc', 'expense', 1250, '餐饮', 'lunch', '2026-03-01', 10, 11, NULL, 2),
            ('DAILY:xyz', 'income', 500000, '工资', '', '2026-03-02', 20, 21, NULL, 0),
            ('gone', 'expense', 99, '交通', '', '2026-03-03', 30, 31, 32, 3),
            ('daily:abc', 'expense', 1, 'dup', '', '2026-03-04', 40, 41, NULL, 0);
    )sql");
    connection = Connection();
    ASSERT_TRUE(migrate()) << log();
    connection = open_plain();
    // The prefix is added only where it is absent, whatever its case, so 'DAILY:xyz' keeps its
    // uid. 'abc' becomes 'daily:abc' and takes precedence over the row that already had that uid,
    // so four entries give three. The category becomes the label, and times, revision and deletion
    // stamp are carried over.
    EXPECT_EQ(texts(connection,
                  "SELECT uid || '|' || kind || '|' || amount_cents || '|' || label || '|' || happened_on || '|' || "
                  "created_at || '|' || updated_at || '|' || rev || '|' || ifnull(deleted_at, 'live') "
                  "FROM daily_ledger_entry ORDER BY id"),
        (Rows { "daily:abc|expense|1250|餐饮|2026-03-01|10|11|2|live",
            "DAILY:xyz|income|500000|工资|2026-03-02|20|21|0|live",
            "daily:gone|expense|99|交通|2026-03-03|30|31|3|32" }));
    // The step copies and does not move: the source table keeps all four rows, including the one
    // that was not taken over.
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM finance_entry"), 4);
}
