/*
 * Follows mail through the store: headers are inserted or updated, bodies are added and released,
 * and the full-text index must agree with the tables after each stage. A message is placed by
 * account, folder, UID generation and UID. When the server changes the generation, a header may be
 * tied to the item it had before by its Message-ID, but only while a migration is open. The view
 * v_current_mail then picks what is shown, and retention limits how many bodies an account keeps.
 * Failed calls must leave the database as it was.
 */
#include "common/Unicode.h"
#include "mail/MailFixture.h"
#include "storage/ItemIndex.h"

#include <string>
#include <vector>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class MailStore : public MailFixture {
protected:
    // The base set-up runs first; each test then starts with the account work, whose folder is in
    // generation 1.
    void SetUp() override
    {
        MailFixture::SetUp();
        add_account("work", 1);
    }

    // The fixed time 2'000 differs from the 1000 seen on stored headers, so a test can tell which
    // step wrote a timestamp.
    void store_body(std::int64_t item_id, std::string const& text, std::optional<std::string> html = std::nullopt)
    {
        auto stored = mail_store_body(raw(), item_id, text, html, 2'000);
        ASSERT_TRUE(stored) << stored.error().to_string();
    }

    // The query must return a row, since the result is dereferenced; only the first column of that
    // row is read.
    std::string text_of(std::string const& sql)
    {
        return *raw().query_row(sql, [](Statement& row) { return row.column_text(0); });
    }

    // The current item of a Message-ID in the folder (0 when none is current).
    std::int64_t current_item(std::string const& message_id_norm)
    {
        // An aggregate returns one row even when nothing matches, and COALESCE turns its NULL into
        // 0. The maximum also hides a second match, so uniqueness has to be checked with
        // current_count.
        return scalar(fmt::format("SELECT COALESCE(max(v.item_id), 0) FROM v_current_mail v"
                                  " JOIN mail_message m ON m.item_id = v.item_id WHERE m.message_id_norm = '{}'",
            message_id_norm));
    }
    std::int64_t current_count(std::string const& message_id_norm)
    {
        return scalar(fmt::format("SELECT count(*) FROM v_current_mail v JOIN mail_message m ON m.item_id = v.item_id"
                                  " WHERE m.message_id_norm = '{}'",
            message_id_norm));
    }

    // Account, folder, UID generation and scan attempt, in that order. The attempt ends up in
    // last_seen_scan_id.
    ScanScope const first { "work", "INBOX", 1, 1 };
};

TEST_F(MailStore, AMessageThroughItsWholeLife)
{
    auto report = header(10, "Quarterly report draft", "m10@example.com", 100);
    EXPECT_EQ(store(first, report), HeaderStoreOutcome::Inserted);
    auto item = item_of("work", 1, 10);
    auto uid = text_of("SELECT uid FROM item");
    // The shape of a random UUID: 36 characters with the version digit 4 at index 14 and, at index
    // 19, a variant digit that is 8, 9, a or b.
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_EQ(uid[14], '4');
    EXPECT_NE(std::string("89ab").find(uid[19]), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE kind = 'mail' AND body_state = 'pending' AND body_text IS NULL"
                     " AND occurred_at = 100 AND created_at = 1000 AND flags_json = '{}'"),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE message_id = '<m10@example.com>' AND size_bytes = 1234"
                     " AND to_addrs = 'me@example.com' AND last_seen_scan_id = 1 AND fetched_at = 1000"),
        1);
    EXPECT_EQ(fts_hits("Quarterly"), 1);
    expect_fts_intact();

    // The same header again changes nothing; a confirmed pending UID is cleared.
    ASSERT_TRUE(raw().execute("INSERT INTO sync_pending_uid (connector_id, mailbox, uid_validity, imap_uid,"
                              " first_attempt, last_attempt) VALUES ('work', 'INBOX', 1, 10, 1, 1)"));
    // Updated, not UpdatedFtsRewritten: title and snippet are the same as before, so the index is
    // left alone.
    EXPECT_EQ(store(first, report), HeaderStoreOutcome::Updated);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_pending_uid"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 1);

    // The server's flags win; a later attempt stamps the instance as seen.
    ASSERT_TRUE(raw().execute("UPDATE mail_message SET is_stale = 1, vanished_at = 5, unconfirmed_streak = 2"));
    report.seen = true;
    report.flagged = true;
    EXPECT_EQ(store({ "work", "INBOX", 1, 2 }, report), HeaderStoreOutcome::Updated);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE is_read = 1 AND is_starred = 1 AND updated_at = 1000"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE last_seen_scan_id = 2 AND is_stale = 0"
                     " AND vanished_at IS NULL AND unconfirmed_streak = 0"),
        1);
    // The flag is taken back as well as set: a message the server reports as unseen becomes unread
    // here again.
    report.seen = false;
    EXPECT_EQ(store({ "work", "INBOX", 1, 2 }, report), HeaderStoreOutcome::Updated);
    EXPECT_EQ(scalar("SELECT is_read FROM item"), 0);
    report.seen = true;
    store({ "work", "INBOX", 1, 2 }, report);

    // A body fills the empty snippet and becomes searchable.
    store_body(item, "  Dear team,\n\tthe pineapple   figures are in. ", "<p>the pineapple figures</p>");
    // Runs of blanks, tabs and line feeds become one blank, and those at both ends are cut off.
    EXPECT_EQ(text_of("SELECT snippet FROM item"), "Dear team, the pineapple figures are in.");
    EXPECT_EQ(text_of("SELECT body_state FROM item"), "fetched");
    EXPECT_EQ(
        scalar("SELECT count(*) FROM mail_message WHERE body_html_raw IS NOT NULL AND body_fetched_at = 2000"), 1);
    EXPECT_EQ(fts_hits("pineapple"), 1);
    expect_fts_intact();

    // The header's empty snippet differs from the one made from the body: the snippet is reset and re-indexed.
    EXPECT_EQ(store(first, report), HeaderStoreOutcome::UpdatedFtsRewritten);
    EXPECT_EQ(text_of("SELECT snippet FROM item"), "");
    EXPECT_EQ(fts_hits("pineapple"), 1); // still in the body
    expect_fts_intact();

    // Releasing the body takes it out of the index; the title stays searchable.
    std::vector<std::int64_t> ids { item };
    // The result is the number of bodies released. The second call finds none left and returns 0,
    // so repeating it does no harm.
    EXPECT_EQ(*release_stored_body(raw(), ids, 3'000), 1);
    EXPECT_EQ(*release_stored_body(raw(), ids, 3'000), 0);
    EXPECT_EQ(fts_hits("pineapple"), 0);
    EXPECT_EQ(fts_hits("Quarterly"), 1);
    // The message itself stays, without text or HTML, and its state goes back to pending as it was
    // before the first fetch.
    EXPECT_EQ(scalar("SELECT count(*) FROM item i JOIN mail_message m ON m.item_id = i.id WHERE i.body_text IS NULL"
                     " AND i.body_state = 'pending' AND m.body_html_raw IS NULL AND i.updated_at = 3000"),
        1);
    expect_fts_intact();

    // Three instances of one Message-ID in the old generation, stored before the migration opens.
    std::vector<std::int64_t> duplicates;
    for (std::int64_t uid_in_old : { 20, 21, 22 }) {
        store(first, header(uid_in_old, "Duplicated notice", "dup@example.com", 200 + uid_in_old));
        duplicates.push_back(item_of("work", 1, uid_in_old));
    }
    EXPECT_EQ(current_count("dup@example.com"), 1);
    // The view shows one of the three instances, here the one stored first.
    EXPECT_EQ(current_item("dup@example.com"), duplicates.front());

    // The server changed UIDVALIDITY: a migration from generation 1 to 2 is open.
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET uid_validity = 2, rescan_from_uid_validity = 1,"
                              " rescan_to_uid_validity = 2"));
    // Scope of the new generation 2, in scan attempt 3.
    ScanScope const second { "work", "INBOX", 2, 3 };
    auto moved = header(11, "Quarterly report draft", "m10@example.com", 100);
    moved.seen = true;
    moved.flagged = true;
    // Exactly one message of generation 1 has this Message-ID, so its item moves to the new UID
    // instead of a second one being made. The item id and the uid stay the same, and whatever
    // refers to them remains valid.
    EXPECT_EQ(store(second, moved, true, 1), HeaderStoreOutcome::Rebound);
    EXPECT_EQ(item_of("work", 2, 11), item);
    EXPECT_EQ(text_of("SELECT uid FROM item WHERE id = " + std::to_string(item)), uid);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE item_id = " + std::to_string(item)
                  + " AND last_seen_scan_id = 3 AND uid_validity = 2"),
        1);
    EXPECT_EQ(current_count("m10@example.com"), 1);
    expect_fts_intact();

    // Three old instances match, and nothing tells which of them this one is. The store does not
    // guess: it inserts a new item and writes the three candidates to the audit table.
    EXPECT_EQ(
        store(second, header(30, "Duplicated notice", "dup@example.com", 230), true, 1), HeaderStoreOutcome::Inserted);
    auto fresh = item_of("work", 2, 30);
    EXPECT_EQ(text_of("SELECT detail_json FROM sync_audit WHERE code = 'weak_dedup_ambiguous' AND scope = 'weak_dedup'"
                      " AND level = 'warn' AND mailbox = 'INBOX' AND attempt = 3 AND connector_id = 'work'"
                      " AND message = '弱去重命中多个候选，已改为新增实例'"),
        fmt::format(R"({{"candidates":[{},{},{}]}})", duplicates[0], duplicates[1], duplicates[2]));
    EXPECT_EQ(current_count("dup@example.com"), 1);
    EXPECT_EQ(current_item("dup@example.com"), fresh); // the target generation wins
    // Three old instances and the new one: the index covers all stored messages, not just those
    // the view shows.
    EXPECT_EQ(fts_hits("Duplicated"), 4);
    expect_fts_intact();

    // Removing the account takes its mail out of the index as well.
    call("mail_account_delete", { { "id", "work" } });
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message"), 0);
    EXPECT_EQ(fts_hits("Quarterly"), 0);
    EXPECT_EQ(fts_hits("Duplicated"), 0);
    expect_fts_intact();
}

// Each case lacks one condition for matching by Message-ID, so each must insert a new item
// although the subject and time are those of the original.
TEST_F(MailStore, WeakDeduplicationOnlyWhileAMigrationIsOpen)
{
    store(first, header(1, "Original", "same@example.com", 10));
    auto original = item_of("work", 1, 1);
    struct Case {
        char const* name;
        std::optional<std::string> message_id_norm;
        bool migrating;
        // The generation being migrated from. In the second case it equals the scope's own
        // generation 2, so there is no older one to take an item from.
        std::int64_t source_generation;
    };
    Case const cases[] = {
        { "not migrating", "same@example.com", false, 1 },
        { "source is the current generation", "same@example.com", true, 2 },
        { "no Message-ID", std::nullopt, true, 1 },
        { "empty Message-ID", "", true, 1 },
    };
    std::int64_t uid = 100;
    for (auto const& c : cases) {
        // A new UID for each case, 101 to 104, keeps a case from updating the row of the one
        // before. The normalised id is set by hand so that an empty one can be told from a missing
        // one.
        auto mail = header(++uid, "Original", std::nullopt, 10);
        mail.message_id_norm = c.message_id_norm;
        EXPECT_EQ(
            store({ "work", "INBOX", 2, 5 }, mail, c.migrating, c.source_generation), HeaderStoreOutcome::Inserted)
            << c.name;
    }
    EXPECT_EQ(item_of("work", 1, 1), original);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_audit"), 0);
    expect_fts_intact();
}

TEST_F(MailStore, AFailedStepLeavesNothingOfTheMessage)
{
    for (std::int64_t uid : { 1, 2, 3 })
        store(first, header(uid, "Ambiguous", "amb@example.com", uid));
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET uid_validity = 2, rescan_from_uid_validity = 1,"
                              " rescan_to_uid_validity = 2"));
    auto connection = raw();
    // A temporary trigger exists only in the connection that created it, so the upsert below has
    // to use this same connection. It fires when the mail_message row is inserted; the three
    // candidates with the same Message-ID make the store write an audit row in the same
    // transaction.
    ASSERT_TRUE(connection.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON mail_message"
                                         " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto failed = mail_store_upsert_header(
        connection, { "work", "INBOX", 2, 2 }, true, 1, header(9, "Ambiguous", "amb@example.com", 9), 1'000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "数据库错误：refused");
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_audit"), 0); // the audit row went with the transaction
    // SQLite reports 1 when no transaction is open, so the failed call has ended its own and the
    // connection can be used again.
    EXPECT_EQ(sqlite3_get_autocommit(connection.raw()), 1);
    expect_fts_intact();
}

TEST_F(MailStore, BodiesMakeSnippetsAndKeepBoundedHtml)
{
    // 60 + 20 + 20 + 20 = 120 characters but 160 bytes, because each Chinese character takes
    // three. A limit that counted bytes would cut this text.
    std::string const hundred_twenty = std::string(60, 'a') + std::string(20, 'b')
        + "中文字符串中文字符串中文字符串中文字符串" + std::string(20, 'c');
    ASSERT_EQ(scalar_count(hundred_twenty), 120u);
    struct Case {
        std::string body;
        std::string stored_snippet;
        std::string snippet;
    };
    // Exactly 120 characters fit; one more is cut off and replaced by an ellipsis. The ends are
    // trimmed before counting, including the wide blank U+3000. A snippet that is already there is
    // not replaced by the body.
    Case const cases[] = {
        { hundred_twenty, "", hundred_twenty },
        { hundred_twenty + "z", "", hundred_twenty + "…" },
        { " \n " + hundred_twenty + "\u3000", "", hundred_twenty },
        { "", "", "" },
        { "new body", "kept snippet", "kept snippet" },
    };
    std::int64_t uid = 0;
    for (auto const& c : cases) {
        ++uid;
        store(first, header(uid, "Subject " + std::to_string(uid), std::nullopt, uid));
        auto item = item_of("work", 1, uid);
        auto connection = raw();
        // The snippet is part of the index, so it has to be changed through item_fts_rewrite. A
        // plain UPDATE would leave the index out of step, and the check after the loop would fail.
        ASSERT_TRUE(item_fts_rewrite(connection, item, [&]() -> DbResult<void> {
            TRY(connection.execute("UPDATE item SET snippet = ?2 WHERE id = ?1", item, c.stored_snippet));
            return {};
        }));
        store_body(item, c.body);
        EXPECT_EQ(text_of("SELECT snippet FROM item WHERE id = " + std::to_string(item)), c.snippet) << c.body;
        // Trimming and cutting apply to the snippet alone; the body is stored exactly as given.
        EXPECT_EQ(text_of("SELECT body_text FROM item WHERE id = " + std::to_string(item)), c.body);
        EXPECT_EQ(text_of("SELECT body_state FROM item WHERE id = " + std::to_string(item)), "fetched");
    }
    expect_fts_intact();

    struct HtmlCase {
        std::optional<std::string> html;
        bool kept;
    };
    // HTML of exactly the limit is kept, and one byte more drops it whole rather than cutting it.
    // The readable text is stored in each case.
    HtmlCase const html_cases[] = {
        { std::string(BODY_HTML_MAX_BYTES, 'h'), true },
        { std::string(BODY_HTML_MAX_BYTES + 1, 'h'), false },
        { std::nullopt, false },
    };
    for (auto const& c : html_cases) {
        ++uid;
        store(first, header(uid, "Html", std::nullopt, uid));
        auto item = item_of("work", 1, uid);
        store_body(item, "readable text", c.html);
        EXPECT_EQ(scalar("SELECT body_html_raw IS NOT NULL FROM mail_message WHERE item_id = " + std::to_string(item)),
            c.kept ? 1 : 0);
        EXPECT_EQ(text_of("SELECT body_text FROM item WHERE id = " + std::to_string(item)), "readable text");
    }
    expect_fts_intact();
}

TEST_F(MailStore, TheCurrentViewShowsOneRowPerMessage)
{
    // Of the seven messages three are shown: both without a Message-ID, which are never merged
    // with one another, and one of the pair "Twice".
    store(first, header(1, "No id one", std::nullopt, 1));
    store(first, header(2, "No id two", std::nullopt, 2));
    store(first, header(3, "Twice", "twice@example.com", 3));
    store(first, header(4, "Twice", "twice@example.com", 4));
    // Generation 7 is not the folder's current one, which is 1, so this message is stored but not
    // shown.
    store({ "work", "INBOX", 7, 1 }, header(5, "Old generation", "old@example.com", 5));
    store(first, header(6, "Stale", "stale@example.com", 6));
    ASSERT_TRUE(raw().execute("UPDATE mail_message SET is_stale = 1 WHERE imap_uid = 6"));
    // This account gets no row in mail_mailbox, so no generation counts as current for it and its
    // message stays hidden.
    ASSERT_TRUE(
        raw().execute("INSERT INTO connector (id, kind, display_name, created_at) VALUES ('lost', 'imap', 'L', 2)"));
    store({ "lost", "INBOX", 1, 1 }, header(7, "No folder row", "lost@example.com", 7));

    EXPECT_EQ(scalar("SELECT count(*) FROM v_current_mail"), 3);
    EXPECT_EQ(current_count("twice@example.com"), 1);
    EXPECT_EQ(current_item("twice@example.com"), item_of("work", 1, 3));
    EXPECT_EQ(current_count("old@example.com"), 0);
    EXPECT_EQ(current_count("stale@example.com"), 0);
    EXPECT_EQ(current_count("lost@example.com"), 0);
}

// Messages are stored in the order of their UIDs, so a higher UID also means a higher item id,
// which the tie at the window's edge depends on.
TEST_F(MailStore, RetentionKeepsTheHundredNewestBodies)
{
    auto connection = raw();
    for (std::int64_t uid = 1; uid <= 150; ++uid) {
        // Messages 50 and 51 share a time at the window's edge: the higher item id counts as newer.
        auto occurred = uid == 50 ? 51 : uid;
        auto mail = header(uid, "Retained " + std::to_string(uid), std::nullopt, occurred);
        mail.snippet = "a preview"; // kept, so only the body carries the word searched for
        ASSERT_TRUE(mail_store_upsert_header(connection, first, false, 0, mail, 1'000));
        ASSERT_TRUE(mail_store_body(
            connection, item_of("work", 1, uid), "body kiwifruit " + std::to_string(uid), "<p>x</p>", 1'000));
    }
    // 150 bodies less the 100 newest leaves 50 to release. UIDs 51 to 150 keep theirs: 50 and 51
    // have the same time 51, and the higher item id wins the last place.
    EXPECT_EQ(*mail_body_retention(connection, "work", 2'000), 50);
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE body_text IS NULL AND body_state = 'pending'"), 50);
    EXPECT_EQ(scalar("SELECT max(m.imap_uid) FROM item i JOIN mail_message m ON m.item_id = i.id"
                     " WHERE i.body_text IS NULL"),
        50);
    EXPECT_EQ(scalar("SELECT body_text IS NULL FROM item i JOIN mail_message m ON m.item_id = i.id"
                     " WHERE m.imap_uid = 51"),
        0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_message WHERE body_html_raw IS NULL"), 50);
    EXPECT_EQ(fts_hits("kiwifruit"), 100);
    EXPECT_EQ(*mail_body_retention(connection, "work", 2'000), 0);
    std::vector<std::int64_t> none;
    // An empty list is a valid request that releases nothing.
    EXPECT_EQ(*release_stored_body(connection, none), 0);
    // One id exists and one does not. The call fails as a whole, so message 150 keeps its body and
    // the count below is still 100.
    std::vector<std::int64_t> missing { item_of("work", 1, 150), 999'999 };
    EXPECT_FALSE(release_stored_body(connection, missing));
    EXPECT_EQ(scalar("SELECT count(*) FROM item WHERE body_text IS NOT NULL"), 100); // rolled back whole
    expect_fts_intact();
}

} // namespace
