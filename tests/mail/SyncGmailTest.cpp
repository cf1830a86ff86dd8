// A Gmail account's folder onboarded, synced and read through the mail commands against the fake Google.

#include "FakeGoogle.h"
#include "mail/ImapTestSupport.h"
#include "mail/MailFixture.h"
#include "mail/gmail/GmailSignIn.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

Json gmail_message(std::string const& id, std::vector<std::string> labels, std::string const& body = "Hello")
{
    std::string raw = "From: Alice <alice@example.com>\r\nTo: me@gmail.com\r\nSubject: subject " + id
        + "\r\nDate: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <" + id + "@example.com>\r\n\r\n" + body + "\r\n";
    labels.insert(labels.begin(), "INBOX");
    return Json { { "id", id }, { "raw", raw }, { "labelIds", labels } };
}

class SyncGmail : public MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        add_gmail_account("gm");
        // Newest first, as Gmail lists.
        messages = Json::array({ gmail_message("c", {}, "Third body"), gmail_message("b", { "STARRED" }),
            gmail_message("a", { "UNREAD" }) });
        google.set_mailbox(Json { { "messages", messages } });
    }

    void add_gmail_account(std::string const& id)
    {
        ASSERT_TRUE(Gmail::gmail_connector_upsert(raw(), id, id, id + "@gmail.com", "INBOX"));
        ASSERT_TRUE(Gmail::gmail_auth_save(id, google.issue_auth()));
    }

    // uid → (message id, is_read, is_starred) of the account's current rows.
    std::map<std::int64_t, std::tuple<std::string, bool, bool>> synced_rows(std::string const& id = "gm")
    {
        std::map<std::int64_t, std::tuple<std::string, bool, bool>> rows;
        auto connection = raw();
        auto statement = *connection.prepare(
            "SELECT m.imap_uid, g.message_id, i.is_read, i.is_starred FROM mail_message m"
            " JOIN item i ON i.id = m.item_id"
            " LEFT JOIN mail_gmail_uid g ON g.connector_id = m.connector_id AND g.uid = m.imap_uid"
            " WHERE m.connector_id = ?1 AND m.uid_validity = 1");
        EXPECT_TRUE(statement.bind(1, id));
        while (*statement.step())
            rows[*statement.column_int64(0)]
                = { *statement.column_text(1), *statement.column_int64(2) != 0, *statement.column_int64(3) != 0 };
        return rows;
    }

    FakeGoogle google;
    Json messages;
};

TEST_F(SyncGmail, OnboardingListsTheLabelAndWritesGenerationOne)
{
    EXPECT_EQ(call("mail_account_onboard", { { "id", "gm" } }), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_gmail_uid WHERE connector_id = 'gm'"), 3);
    ASSERT_TRUE(raw().execute("UPDATE mail_mailbox SET scan_attempt_id = 9"));
    EXPECT_EQ(call("mail_account_onboard", { { "id", "gm" } }), 1);
    EXPECT_EQ(scalar("SELECT count(*) * 100 + scan_attempt_id * 10 + uid_validity FROM mail_mailbox"
                     " WHERE connector_id = 'gm' AND mailbox = 'INBOX'"),
        191);
    EXPECT_TRUE(call("mail_accounts")[0]["onboarded"].get<bool>());

    // A listing Google refuses onboards nothing.
    add_gmail_account("gm2");
    google.script(Json::array({ { { "path", "/gmail/v1/users/me/messages" }, { "status", 403 }, { "times", 1 } } }));
    EXPECT_NE(refusal("mail_account_onboard", { { "id", "gm2" } }).find("HTTP 403"), std::string::npos);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_mailbox WHERE connector_id = 'gm2'"), 0);
}

TEST_F(SyncGmail, UidsStayAcrossSyncsAndFlagsFollowTheLabels)
{
    EXPECT_EQ(call("mail_account_onboard", { { "id", "gm" } }), 1);
    auto first = call("mail_sync", { { "id", "gm" } });
    EXPECT_EQ(first["inserted"], 3) << first.dump();
    EXPECT_EQ(first["complete"], true);
    using Row = std::tuple<std::string, bool, bool>;
    std::map<std::int64_t, Row> expected { { 1, Row { "a", false, false } }, { 2, Row { "b", true, true } },
        { 3, Row { "c", true, false } } };
    EXPECT_EQ(synced_rows(), expected);

    // A newer message arrives and "b" leaves the label; the scan reads only the new UID.
    messages = Json::array(
        { gmail_message("d", { "UNREAD", "STARRED" }), gmail_message("c", {}), gmail_message("a", { "UNREAD" }) });
    google.set_mailbox(Json { { "messages", messages } });
    auto second = call("mail_sync", { { "id", "gm" } });
    EXPECT_EQ(second["inserted"], 1) << second.dump();
    expected = { { 1, Row { "a", false, false } }, { 3, Row { "c", true, false } }, { 4, Row { "d", false, true } } };
    auto current = synced_rows();
    current.erase(2); // "b" is still stored, marked stale
    EXPECT_EQ(current, expected);
    EXPECT_EQ(scalar("SELECT count(*) FROM v_current_mail WHERE connector_id = 'gm'"), 3);
    EXPECT_EQ(scalar("SELECT uid_validity * 10 + uid_next FROM mail_mailbox WHERE connector_id = 'gm'"), 15);
}

TEST_F(SyncGmail, RawFetchRefusedOnceIsFetchedAgainByTheNextSync)
{
    EXPECT_EQ(call("mail_account_onboard", { { "id", "gm" } }), 1);
    google.script(Json::array({ { { "path", "/gmail/v1/users/me/messages/b" }, { "status", 429 }, { "times", 1 } } }));
    auto first = call("mail_sync", { { "id", "gm" } });
    EXPECT_EQ(first["inserted"], 2) << first.dump();
    EXPECT_EQ(first["skipped"], 1);
    EXPECT_EQ(first["complete"], false);
    auto state = call("mail_folder_state", { { "id", "gm" } });
    EXPECT_EQ(state["lastScanSkipped"], 1) << state.dump();

    auto second = call("mail_sync", { { "id", "gm" } });
    EXPECT_EQ(second["inserted"], 1) << second.dump();
    EXPECT_EQ(second["complete"], true);
    EXPECT_EQ(synced_rows().size(), 3u);
    EXPECT_EQ(google.requests_to("/gmail/v1/users/me/messages/b").size(), 2u);
}

TEST_F(SyncGmail, FetchBodyReadsTheRawMessageAndStoresIt)
{
    EXPECT_EQ(call("mail_account_onboard", { { "id", "gm" } }), 1);
    call("mail_sync", { { "id", "gm" } });
    auto item = item_of("gm", 1, 3);
    EXPECT_EQ(call("mail_fetch_body", { { "id", "gm" }, { "itemId", item } }), "Third body\r\n");
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'fetched' AND body_text = 'Third body' || char(13, 10)"
                                 " AND snippet <> ''"
                                 " FROM item WHERE id = {}",
                  item)),
        1);
    EXPECT_EQ(google.requests_to("/gmail/v1/users/me/messages/c").size(), 2u); // the scan's and the fetch's

    struct Case {
        std::string account;
        std::string sql;
        std::string code;
        std::string text;
    };
    add_gmail_account("gm2");
    for (auto const& [account, sql, code, text] : std::vector<Case> {
             { "gm2", "", "mail.noSourceCoords", "找不到这封邮件的源坐标" },
             { "gm", "DELETE FROM mail_gmail_uid WHERE uid = 3", "mail.gmailNoId",
                 "找不到这封 Gmail 邮件的 id（映射表缺失）" },
         }) {
        ASSERT_TRUE(release_stored_body(raw(), std::vector<std::int64_t> { item }));
        if (!sql.empty()) {
            ASSERT_TRUE(raw().execute(sql));
        }
        auto before = google.requests().size();
        auto refused = split_ui_error(refusal("mail_fetch_body", { { "id", account }, { "itemId", item } }));
        EXPECT_EQ(refused.code, code);
        EXPECT_EQ(refused.text, text);
        EXPECT_EQ(google.requests().size(), before) << code;
        EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'pending' FROM item WHERE id = {}", item)), 1) << code;
    }
}

} // namespace
