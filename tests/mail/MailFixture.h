#pragma once

// The shared ground of the mail store tests: the command fixture with the mail commands, the credential file in its
// temporary folder, no data scope, an empty password cache, and helpers that arrange accounts and messages.

#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "mail/Account.h"
#include "mail/Commands.h"
#include "mail/Store.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Quill::Testing {

class MailFixture : public CommandFixture {
protected:
    MailFixture()
        : CommandFixture({ register_mail_commands })
    {
    }
    explicit MailFixture(std::initializer_list<RegisterCommands> features)
        : CommandFixture(features)
    {
    }
    void SetUp() override
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        set_active_account_id(std::nullopt);
        mail_password_cache_clear_for_testing();
        CommandFixture::SetUp();
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        mail_password_cache_clear_for_testing();
    }

    // A mail account row as the sign-in or a save leaves it, onboarded on `mailbox` with generation 1.
    void add_account(std::string const& id, std::int64_t created_at, std::string const& backend = "imap")
    {
        auto connection = raw();
        ASSERT_TRUE(connection.execute("INSERT INTO connector (id, kind, display_name, visibility_mode, config_json,"
                                       " created_at, mail_backend) VALUES (?1, 'imap', ?1, 'global', ?2, ?3, ?4)",
            id, account_config_to_json(config_of(id)), created_at, backend));
        ASSERT_TRUE(mail_mailbox_insert(connection, id, "INBOX", 1));
    }

    // An IMAP account with a stored password whose configured folder has a row at `uid_validity`.
    void add_server_account(std::string const& id, AccountConfig const& config, std::string const& password,
        std::int64_t uid_validity, std::int64_t created_at = 1)
    {
        auto connection = raw();
        ASSERT_TRUE(mail_account_upsert(connection, id, id, config, password, true, created_at));
        ASSERT_TRUE(mail_mailbox_insert(connection, id, config.mailbox, uid_validity));
    }

    // The INBOX of a Testing::Dovecot over implicit TLS.
    template<typename Dovecot>
    static AccountConfig dovecot_config(Dovecot const& dovecot)
    {
        return { .host = "127.0.0.1",
            .port = static_cast<std::uint16_t>(dovecot.imaps_port()),
            .tls = true,
            .username = Dovecot::USER,
            .mailbox = "INBOX" };
    }

    static AccountConfig config_of(std::string const& id)
    {
        return {
            .host = "imap.example.com", .port = 993, .tls = true, .username = id + "@example.com", .mailbox = "INBOX"
        };
    }

    static MailHeader header(
        std::int64_t uid, std::string subject, std::optional<std::string> message_id, std::int64_t occurred_at)
    {
        MailHeader mail;
        mail.uid = uid;
        mail.subject = std::move(subject);
        mail.from = "sender@example.com";
        if (message_id) {
            mail.message_id = "<" + *message_id + ">";
            mail.message_id_norm = *message_id;
        }
        mail.occurred_at = occurred_at;
        mail.to = "me@example.com";
        mail.size = 1234;
        return mail;
    }

    HeaderStoreOutcome store(
        ScanScope const& scope, MailHeader const& mail, bool migrating = false, std::int64_t source_generation = 0)
    {
        auto connection = raw();
        auto outcome = mail_store_upsert_header(connection, scope, migrating, source_generation, mail, 1'000);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().to_string());
        return outcome ? *outcome : HeaderStoreOutcome::Updated;
    }

    std::int64_t item_of(std::string const& connector_id, std::int64_t uid_validity, std::int64_t uid)
    {
        return scalar(fmt::format("SELECT item_id FROM mail_message WHERE connector_id = '{}' AND uid_validity = {}"
                                  " AND imap_uid = {}",
            connector_id, uid_validity, uid));
    }

    // FTS5's own check, with rank 1 comparing the index with the content table.
    void expect_fts_intact()
    {
        auto checked = raw().execute_batch("INSERT INTO item_fts(item_fts, rank) VALUES('integrity-check', 1)");
        EXPECT_TRUE(checked) << (checked ? "" : checked.error().to_string());
    }

    std::int64_t fts_hits(std::string const& phrase)
    {
        return scalar(fmt::format("SELECT count(*) FROM item_fts WHERE item_fts MATCH '\"{}\"'", phrase));
    }

    ScopedEnv env;
};

} // namespace Quill::Testing
