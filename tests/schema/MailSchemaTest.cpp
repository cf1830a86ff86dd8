/*
 * Tests the rules that the mail and feed schema enforces by itself, through plain SQL on a
 * migrated database. One shared set of rows feeds both tests: the first reads the current-mail
 * view before and during a change of uid_validity, the second tries writes that triggers and
 * constraints must refuse. Later checks in each test build on the rows and updates of earlier
 * ones.
 */
#include "SchemaFixture.h"

using namespace Quill;
using Quill::Testing::SchemaTest;

namespace {

// Each message covers one case for the view: 1, 5 and 7 share the Message-ID m1, 2 and 6 have
// none, 3 is stale, and 4 belongs to generation 4. Message 7 is in the other account, which has no
// mailbox row.
constexpr char const MAIL_ROWS[] = R"sql(
INSERT INTO connector (id, kind, display_name, created_at) VALUES ('imap:a', 'imap', 'A', 1), ('imap:b', 'imap', 'B', 1);
INSERT INTO connector (id, kind, display_name, created_at) VALUES ('rss-1', 'rss', 'Feed', 1);
INSERT INTO mail_mailbox (connector_id, mailbox, uid_validity) VALUES ('imap:a', 'INBOX', 5);
INSERT INTO item (id, uid, connector_id, kind, occurred_at, created_at, updated_at) VALUES
    (1, 'u1', 'imap:a', 'mail', 1, 1, 1), (2, 'u2', 'imap:a', 'mail', 1, 1, 1), (3, 'u3', 'imap:a', 'mail', 1, 1, 1),
    (4, 'u4', 'imap:a', 'mail', 1, 1, 1), (5, 'u5', 'imap:a', 'mail', 1, 1, 1), (6, 'u6', 'imap:a', 'mail', 1, 1, 1),
    (7, 'u7', 'imap:b', 'mail', 1, 1, 1);
INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, message_id_norm, is_stale, fetched_at)
VALUES
    (1, 'imap:a', 'INBOX', 5, 10, 'm1', 0, 1),
    (2, 'imap:a', 'INBOX', 5, 11, NULL, 0, 1),
    (3, 'imap:a', 'INBOX', 5, 12, 'm3', 1, 1),
    (4, 'imap:a', 'INBOX', 4, 13, 'm4', 0, 1),
    (5, 'imap:a', 'INBOX', 7, 20, 'm1', 0, 1),
    (6, 'imap:a', 'INBOX', 5, 14, NULL, 0, 1),
    (7, 'imap:b', 'INBOX', 5, 10, 'm1', 0, 1);
)sql";

}

TEST_F(SchemaTest, CurrentMailViewKeepsOneRowPerMessageAcrossAGenerationChange)
{
    ASSERT_TRUE(migrate());
    auto connection = open_plain();
    exec(connection, MAIL_ROWS);
    auto current
        = [&] { return texts(connection, "SELECT CAST(item_id AS TEXT) FROM v_current_mail ORDER BY item_id"); };
    // Settled folder: only generation 5, never stale rows, messages without Message-ID never merge, and a folder
    // without a mailbox row shows nothing.
    EXPECT_EQ(current(), (std::vector<std::string> { "1", "2", "6" }));
    // Rescan 5 -> 7: both generations are candidates and the target generation's copy wins.
    exec(connection,
        "UPDATE mail_mailbox SET uid_validity = 7, rescan_from_uid_validity = 5, "
        "rescan_to_uid_validity = 7");
    // Message 5 replaces 1 because both carry m1 and 5 is in the target generation 7. Messages 2
    // and 6 stay since they have no ID to match on, while 4 is in neither generation and 3 is
    // still stale.
    EXPECT_EQ(current(), (std::vector<std::string> { "2", "5", "6" }));
    EXPECT_EQ(text(connection, "SELECT uid_validity || '/' || imap_uid FROM v_current_mail WHERE item_id = 5"), "7/20");
    // Rescan columns are set and cleared together and never name the same generation twice.
    EXPECT_FALSE(connection.execute_batch("UPDATE mail_mailbox SET rescan_to_uid_validity = NULL"));
    // The refused update before this one changed nothing, so the row still says 5 to 7 and this
    // write would make both ends 7.
    EXPECT_FALSE(connection.execute_batch("UPDATE mail_mailbox SET rescan_from_uid_validity = 7"));
}

TEST_F(SchemaTest, GuardTriggersRefuseInconsistentRows)
{
    ASSERT_TRUE(migrate());
    auto connection = open_plain();
    exec(connection, MAIL_ROWS);
    // A feed item under the rss connector, needed for the case where an entry names a different
    // connector than its item.
    exec(connection,
        "INSERT INTO item (id, uid, connector_id, kind, body_text, body_state, occurred_at, created_at, "
        "updated_at) VALUES (20, 'feed:1', 'rss-1', 'feed', '', 'fetched', 1, 1, 1)");
    struct Case {
        char const* sql;
        char const* error;
    };
    // Each case breaks a single rule so that the message is unambiguous. For example, the feed
    // entry on item 1 names the item's true connector, which leaves the item's kind as the only
    // thing wrong.
    Case const cases[] = {
        { "UPDATE item SET connector_id = 'imap:b' WHERE id = 1", "item.connector_id 不可变" },
        { "INSERT INTO item (uid, connector_id, kind, occurred_at, created_at, updated_at) VALUES "
          "('x', 'imap:b', 'mail', 1, 1, 1);"
          "INSERT INTO mail_message (item_id, connector_id, mailbox, uid_validity, imap_uid, fetched_at) "
          "VALUES (last_insert_rowid(), 'imap:a', 'INBOX', 5, 99, 1)",
            "mail_message.connector_id 与 item.connector_id 不一致" },
        { "UPDATE mail_message SET item_id = 7 WHERE item_id = 1",
            "mail_message.connector_id 与 item.connector_id 不一致" },
        { "INSERT INTO feed_entry (item_id, connector_id, guid_key) VALUES (20, 'imap:a', 'g')",
            "feed_entry.connector_id 与 item.connector_id 不一致" },
        { "INSERT INTO feed_entry (item_id, connector_id, guid_key) VALUES (1, 'imap:a', 'g')",
            "feed_entry 只能挂在 kind=feed 的 item 上" },
        { "INSERT INTO feed_state (connector_id, created_at, updated_at) VALUES ('imap:a', 1, 1)",
            "feed_state 只能挂在 kind=rss 的 connector 上" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.sql);
        // One case inserts an item before its failing statement, and the savepoint undoes that
        // part as well. ROLLBACK TO keeps the savepoint open, hence the RELEASE after it.
        exec(connection, "SAVEPOINT attempt");
        auto result = connection.execute_batch(entry.sql);
        exec(connection, "ROLLBACK TO attempt; RELEASE attempt");
        // Asserted only after the rollback, so a failing case does not leave the savepoint open.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), entry.error);
    }
    // A fetched body needs a text, a pending one none.
    EXPECT_FALSE(connection.execute_batch("UPDATE item SET body_state = 'fetched' WHERE id = 1"));
    // An empty string counts as a text; only NULL is refused for a fetched body.
    EXPECT_TRUE(connection.execute_batch("UPDATE item SET body_state = 'fetched', body_text = '' WHERE id = 1"));
    // The body is now '' from the line above, which is already too much for a pending one.
    EXPECT_FALSE(connection.execute_batch("UPDATE item SET body_state = 'pending' WHERE id = 1"));
    // Removing an account takes its rows with it.
    exec(connection, "DELETE FROM connector WHERE id = 'imap:a'");
    // Messages 1 to 6 belonged to the removed account, so only 7 of the other account remains.
    EXPECT_EQ(texts(connection, "SELECT CAST(item_id AS TEXT) FROM mail_message"), (std::vector<std::string> { "7" }));
    EXPECT_EQ(scalar(connection, "SELECT count(*) FROM mail_mailbox"), 0);
}
