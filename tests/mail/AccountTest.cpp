/*
 * Checks how mail accounts are validated, stored, listed and removed, and how their passwords are
 * kept. Most tests send a command through the bridge and then look at the database with SQL and at
 * the passwords in dev-credentials.json; others call the account functions directly on a
 * connection. A password is found through the active account id, which prefixes its name, then the
 * password cache, then the credential store. These and the sync-dirty flag outlast a single call,
 * so tests set, clear or take them before they rely on them. The last tests cover removal inside a
 * caller's transaction and the wrapping of task errors.
 */
#include "common/SyncDirty.h"
#include "mail/MailFixture.h"
#include "mail/TaskFailure.h"

#include <string>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class MailAccounts : public MailFixture {
protected:
    // The defaults pass every rule, so a case changes just the field it is about.
    static Json config_json(std::string host = "imap.example.com", std::int64_t port = 993, bool tls = true,
        std::string username = "me@example.com", std::string mailbox = "INBOX")
    {
        return { { "host", host }, { "port", port }, { "tls", tls }, { "username", username }, { "mailbox", mailbox } };
    }

    // Without a password the key is left out altogether. That differs from an empty string, which
    // is refused, and tests that need an explicit null set it themselves.
    static Json save_arguments(
        std::string id, Json config, std::optional<std::string> password = "secret", std::string display_name = "Work")
    {
        Json account { { "id", id }, { "displayName", display_name }, { "config", config } };
        if (password)
            account["password"] = *password;
        return { { "account", account } };
    }

    // Reads the credential file itself and so bypasses the password cache; account is the full
    // name including any scope prefix. An unreadable file and a missing entry both give nullopt.
    std::optional<std::string> stored_secret(std::string_view account)
    {
        auto map = dev_credentials_load(dir / "dev-credentials.json");
        if (!map)
            return std::nullopt;
        auto found = map->find(dev_credentials_key(MAIL_CREDENTIAL_SERVICE, account));
        if (found == map->end())
            return std::nullopt;
        return found->second;
    }

    // Expects loading to fail. If it succeeds, the test is marked as failed and an empty string is
    // returned, so the caller's comparison fails too instead of reading a missing error.
    // load_password() does the same the other way round.
    std::string load_error(std::string_view id)
    {
        auto loaded = mail_account_credentials(raw(), id);
        EXPECT_FALSE(loaded);
        return loaded ? std::string() : loaded.error().to_string();
    }

    std::string load_password(std::string_view id)
    {
        auto loaded = mail_account_credentials(raw(), id);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().to_string());
        return loaded ? loaded->password : std::string();
    }
};

TEST_F(MailAccounts, IdsAndConfigurationsFailingTheRulesWriteNothing)
{
    std::string const pop3_text
        = "端口 995 是 POP3，这个应用只做 IMAP。IMAP 的隐式 TLS 端口是 993：把端口改成 993 保存后再重试。";
    struct Case {
        std::string id;
        Json config;
        std::optional<std::string> password;
        std::string error;
    };
    // The first id is one letter over the limit of 64. The ideographic space U+3000 is trimmed
    // like an ordinary one, which leaves the user name empty. The POP3 ports are refused with TLS
    // (995) and without (110), and the port is passed along as a parameter of the error.
    Case const cases[] = {
        { std::string(65, 'a'), config_json(), "pw",
            ui_error_string("mail.badId", {}, "账号 id 长度必须在 1–64 之间") },
        { "", config_json(), "pw", ui_error_string("mail.badId", {}, "账号 id 长度必须在 1–64 之间") },
        { "a.b", config_json(), "pw", "账号 id 只能包含字母、数字、连字符与下划线" },
        { "中文", config_json(), "pw", "账号 id 只能包含字母、数字、连字符与下划线" },
        { "ok", config_json("   "), "pw", ui_error_string("mail.noHost", {}, "服务器地址不能为空") },
        { "ok", config_json("h", 993, true, "\u3000 "), "pw", ui_error_string("mail.noUser", {}, "用户名不能为空") },
        { "ok", config_json("h", 0), "pw", ui_error_string("mail.badPort", {}, "端口必须大于 0") },
        { "ok", config_json("h", 995, true), "pw", ui_error_string("mail.pop3Port", { "995" }, pop3_text) },
        { "ok", config_json("h", 110, false), "pw",
            ui_error_string("mail.pop3Port", { "110" },
                "端口 110 是 POP3，这个应用只做 IMAP。IMAP 的隐式 TLS 端口是 993：把端口改成 993 保存后再重试。") },
        // The host is tested before the port, the id before everything.
        { "a.b", config_json(" ", 995), "pw", "账号 id 只能包含字母、数字、连字符与下划线" },
        { "ok", config_json(" ", 995), "pw", ui_error_string("mail.noHost", {}, "服务器地址不能为空") },
        { "ok", config_json(), "", ui_error_string("mail.noPassword", {}, "密码不能为空") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("mail_account_save", save_arguments(c.id, c.config, c.password)), c.error) << c.id;
    // Validation has to finish before the first write: no account row, no tombstone, no credential
    // file, and nothing marked for the cloud sync.
    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_deleted"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "dev-credentials.json"));
    EXPECT_FALSE(take_sync_dirty());

    // The edges that pass: 64 letters, port 143 without TLS, an empty folder name.
    call("mail_account_save", save_arguments(std::string(64, 'a'), config_json()));
    call("mail_account_save", save_arguments("plain_143-x", config_json("h", 143, false, "u", "")));
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE kind = 'imap' AND visibility_mode = 'global'"), 2);
}

TEST_F(MailAccounts, ConfigurationJsonIsStrict)
{
    struct Case {
        std::string text;
        bool reads;
    };
    // The object form may hold unknown keys but must have every field once. The array form needs
    // exactly five values in the order host, port, tls, username, mailbox. Types are not
    // converted: 993.0, "993" and 1 for a boolean all fail. 65536 and -1 lie outside the 16-bit
    // port range.
    Case const cases[] = {
        { R"({"host":"h","port":993,"tls":true,"username":"u","mailbox":"INBOX"})", true },
        { R"({"host":"h","port":993,"tls":true,"username":"u","mailbox":"INBOX","extra":[1]})", true },
        { R"(["h",993,true,"u","INBOX"])", true },
        { R"({"host":"h","port":993,"tls":true,"username":"u"})", false },
        { R"({"host":"h","port":993,"tls":true,"username":"u","mailbox":"INBOX","host":"x"})", false },
        { R"({"host":"h","port":993.0,"tls":true,"username":"u","mailbox":"INBOX"})", false },
        { R"({"host":"h","port":65536,"tls":true,"username":"u","mailbox":"INBOX"})", false },
        { R"({"host":"h","port":-1,"tls":true,"username":"u","mailbox":"INBOX"})", false },
        { R"({"host":"h","port":"993","tls":true,"username":"u","mailbox":"INBOX"})", false },
        { R"({"host":"h","port":993,"tls":1,"username":"u","mailbox":"INBOX"})", false },
        { R"({"host":null,"port":993,"tls":true,"username":"u","mailbox":"INBOX"})", false },
        { R"(["h",993,true,"u"])", false },
        { R"(["h",993,true,"u","INBOX","more"])", false },
        { R"("h")", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(account_config_from_text(c.text).has_value(), c.reads) << c.text;

    // 65535 is the highest port that reads. Whichever form came in, the object form goes out, with
    // a fixed key order and the Chinese folder name left unescaped.
    auto config = *account_config_from_text(R"(["h",65535,false,"u","收件箱"])");
    EXPECT_EQ(
        account_config_to_json(config), R"({"host":"h","port":65535,"tls":false,"username":"u","mailbox":"收件箱"})");
    // Three fields are missing, and the error names the first in field order.
    EXPECT_EQ(account_config_from_text(R"({"host":"h","tls":true})").error(), "missing field `port`");
}

TEST_F(MailAccounts, TheDispatcherRefusesAnUnreadableAccountBeforeAnythingIsWritten)
{
    Json without_mailbox = config_json();
    without_mailbox.erase("mailbox");
    auto refused = refusal("mail_account_save", save_arguments("work", without_mailbox));
    // The refusal names both the argument and the field inside it, so the caller can see which
    // part of the input failed.
    EXPECT_NE(refused.find("`account`"), std::string::npos) << refused;
    EXPECT_NE(refused.find("mailbox"), std::string::npos) << refused;

    Json wrong_password = save_arguments("work", config_json());
    wrong_password["account"]["password"] = 5;
    EXPECT_NE(refusal("mail_account_save", wrong_password).find("password"), std::string::npos);
    Json no_name = save_arguments("work", config_json());
    no_name["account"].erase("displayName");
    EXPECT_NE(refusal("mail_account_save", no_name).find("displayName"), std::string::npos);

    // Sent as raw text because a Json object cannot hold a key twice; the repeated port would be
    // lost before the call.
    auto duplicated = bridge.call_raw("mail_account_save",
        R"({"account":{"id":"work","displayName":"W","password":"p",)"
        R"("config":{"host":"h","port":993,"tls":true,"username":"u","mailbox":"INBOX","port":143}}})");
    ASSERT_FALSE(duplicated);
    EXPECT_NE(duplicated.error().find("duplicate key `port`"), std::string::npos) << duplicated.error();

    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "dev-credentials.json"));
    EXPECT_FALSE(take_sync_dirty());

    // The array form of the configuration and a null password are accepted.
    Json array_form = save_arguments("work", Json::array({ "h", 993, true, "u", "INBOX" }), std::nullopt);
    array_form["account"]["password"] = nullptr;
    call("mail_account_save", array_form);
    // A null password counts as none given, so the row has no secret_ref, while an empty string is
    // refused with mail.noPassword.
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE secret_ref IS NULL"), 1);
}

TEST_F(MailAccounts, PasswordsLiveUnderTheScopedNameAndLoadThroughTheCache)
{
    struct Case {
        std::optional<std::string> scope;
        std::string name;
    };
    Case const cases[] = {
        { std::nullopt, "imap:work" },
        { "alice", "alice::imap:work" },
        { "_guest", "_guest::imap:work" },
    };
    // Each password contains the name it should be stored under, so a mix-up between scopes shows
    // in the value.
    for (auto const& c : cases) {
        set_active_account_id(c.scope);
        call("mail_account_save", save_arguments("work", config_json(), "pw-" + c.name));
        EXPECT_EQ(stored_secret(c.name), "pw-" + c.name);
        // The row holds the bare name in every scope; the prefix is added only when the credential
        // store is used. All three saves update the same row, hence the count of 1.
        EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE secret_ref = 'imap:work'"), 1);
        EXPECT_EQ(load_password("work"), "pw-" + c.name);
    }

    // The cache answers without the credential store once a password was read or saved.
    set_active_account_id("alice");
    // Deletes the stored entry behind the cache's back. The bare imap:work entry from the first
    // case still exists, so a load that skipped the cache would give pw-imap:work instead of
    // alice's value.
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "alice::imap:work"));
    EXPECT_EQ(load_password("work"), "pw-alice::imap:work");
    mail_password_cache_clear_for_testing();
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "imap:work")); // else it would be moved here
    EXPECT_EQ(load_error("work"),
        "账号「imap:work」没有保存的密码。（开发构建把凭证存在本机文件里，不读系统钥匙串。以前存的那份还在钥匙串里，"
        "重填一次即可。）");
}

TEST_F(MailAccounts, ABareEntryIsMovedToTheScopedNameOnItsFirstRead)
{
    set_active_account_id("bob");
    call("mail_account_save", save_arguments("work", config_json()));
    // Recreates the state from before scopes existed: no entry under bob's name, only a bare one.
    // The cache has to be cleared as well, since the save filled it and the store would not be
    // read.
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "bob::imap:work"));
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "imap:work", "from-before-scopes"));
    mail_password_cache_clear_for_testing();

    EXPECT_EQ(load_password("work"), "from-before-scopes");
    // The entry is moved, not copied: the scoped name now holds it and the bare one is gone, so no
    // other scope can pick it up later.
    EXPECT_EQ(stored_secret("bob::imap:work"), "from-before-scopes");
    EXPECT_EQ(stored_secret("imap:work"), std::nullopt);
    ASSERT_TRUE(cred_delete(MAIL_CREDENTIAL_SERVICE, "bob::imap:work"));
    EXPECT_EQ(load_password("work"), "from-before-scopes"); // cached
}

TEST_F(MailAccounts, TwoScopesWithTheSameAccountIdKeepTheirOwnPasswords)
{
    set_active_account_id("alice");
    call("mail_account_save", save_arguments("work", config_json(), "alice-password"));
    set_active_account_id("_guest");
    call("mail_account_save", save_arguments("work", config_json(), "guest-password"));

    // In the second round both passwords are already cached, so a cache keyed by the bare name
    // would return the wrong one after a switch.
    for (int round = 0; round < 2; ++round) {
        set_active_account_id("alice");
        EXPECT_EQ(load_password("work"), "alice-password");
        set_active_account_id("_guest");
        EXPECT_EQ(load_password("work"), "guest-password");
    }
    // Removing the account in one scope leaves the other scope's password alone.
    call("mail_account_delete", { { "id", "work" } });
    set_active_account_id("alice");
    // Looked up in the store and not through load_password(), because both scopes share one
    // connector row, which the deletion has removed.
    EXPECT_EQ(stored_secret("alice::imap:work"), "alice-password");
    EXPECT_EQ(stored_secret("_guest::imap:work"), std::nullopt);
}

TEST_F(MailAccounts, LoadingFailsWithTheAccountsOwnReasons)
{
    call("mail_account_save", save_arguments("nopass", config_json(), std::nullopt));
    EXPECT_EQ(load_error("nopass"), ui_error_string("mail.noStoredPassword", {}, "该账号还没有保存密码"));
    EXPECT_EQ(load_error("nobody"), "账号 nobody 不存在");
    add_account("gmail1", 5, "gmail");
    // An account with the gmail backend has no IMAP password to load, so it gets the same answer
    // as an id that does not exist.
    EXPECT_EQ(load_error("gmail1"), "账号 gmail1 不存在");

    auto connection = raw();
    // Written with SQL because the save command would refuse these rows. The first lacks a
    // mailbox, the second reads well but has a POP3 port, and the third is not a mail account. The
    // first two name a secret that was never stored, yet the configuration error is what comes
    // back, so it is tested before the password.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO connector (id, kind, display_name, config_json, secret_ref, created_at) VALUES"
        " ('damaged', 'imap', 'D', '{\"host\":\"h\",\"port\":993,\"tls\":true,\"username\":\"u\"}', 'imap:damaged', 1),"
        " ('pop', 'imap', 'P', '[\"h\",995,true,\"u\",\"INBOX\"]', 'imap:pop', 1),"
        " ('feed', 'rss', 'F', '{\"url\":\"https://example.com/feed\"}', NULL, 1)"));
    // rfind with position 0 compares only at the start, so this checks the prefix; the next line
    // checks that the missing field is named.
    EXPECT_EQ(load_error("damaged").rfind("配置损坏：", 0), 0u);
    EXPECT_NE(load_error("damaged").find("mailbox"), std::string::npos);
    EXPECT_EQ(load_error("pop"),
        ui_error_string("mail.pop3Port", { "995" },
            "端口 995 是 POP3，这个应用只做 IMAP。IMAP 的隐式 TLS 端口是 993：把端口改成 993 "
            "保存后再重试。"));
    EXPECT_EQ(load_error("feed"), "账号 feed 不存在");

    // Saving without a password keeps the stored reference.
    call("mail_account_save", save_arguments("kept", config_json(), "pw"));
    call("mail_account_save", save_arguments("kept", config_json("other.example.com"), std::nullopt));
    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE id = 'kept' AND secret_ref = 'imap:kept'"), 1);
    EXPECT_EQ(load_password("kept"), "pw");
    EXPECT_EQ(mail_account_secret_ref(raw(), "kept").value(), std::optional<std::string>("imap:kept"));
    // No password and no such account both give an empty value and not an error, so a caller
    // cannot tell them apart by this result.
    EXPECT_EQ(mail_account_secret_ref(raw(), "nopass").value(), std::nullopt);
    EXPECT_EQ(mail_account_secret_ref(raw(), "nobody").value(), std::nullopt);
}

TEST_F(MailAccounts, SavingAgainUpdatesInPlaceAndKeepsTheOnboarding)
{
    call("mail_account_save", save_arguments("work", config_json(), "pw", "First"));
    auto connection = raw();
    // Gives the columns values that a fresh insert would not have, so replacing the row instead of
    // updating it would show. The account also stays disabled after the second save.
    ASSERT_TRUE(connection.execute("UPDATE connector SET created_at = 7, enabled = 0, last_sync_at = 9,"
                                   " last_error = 'x' WHERE id = 'work'"));
    ASSERT_TRUE(mail_mailbox_insert(connection, "work", "INBOX", 42));
    // A second insert for the same folder succeeds without changing anything, so uid_validity
    // stays 42.
    ASSERT_TRUE(mail_mailbox_insert(connection, "work", "INBOX", 43)); // an existing row stays
    call("mail_account_save", save_arguments("work", config_json(), std::nullopt, "Second"));

    EXPECT_EQ(scalar("SELECT count(*) FROM connector WHERE id = 'work' AND display_name = 'Second' AND created_at = 7"
                     " AND enabled = 0 AND last_sync_at = 9 AND last_error = 'x'"),
        1);
    EXPECT_EQ(scalar("SELECT uid_validity FROM mail_mailbox WHERE connector_id = 'work'"), 42);
    EXPECT_EQ(scalar("SELECT selected FROM mail_mailbox WHERE connector_id = 'work'"), 1);
    // An account counts as onboarded once it has a mailbox row, which saving it again must not
    // remove.
    EXPECT_EQ(call("mail_accounts")[0]["onboarded"], true);
}

TEST_F(MailAccounts, TheAccountListShowsEveryMailConnector)
{
    EXPECT_EQ(call("mail_accounts"), Json::array());
    call("mail_account_save", save_arguments("b-later", config_json("h2", 143, false, "u2", "Archive"), "pw"));
    auto connection = raw();
    // The damaged row has a configuration that is not JSON, the next one uses the gmail backend,
    // and the feed must stay out of the list because of its kind, even though its mail_backend
    // says imap.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO connector (id, kind, display_name, config_json, created_at, mail_backend) VALUES"
        " ('damaged', 'imap', 'D', 'not json', 1, 'imap'),"
        " ('g', 'imap', 'G', '{\"host\":\"imap.gmail.com\",\"port\":993,\"tls\":true,\"username\":\"g@gmail.com\","
        "\"mailbox\":\"INBOX\"}', 1, 'gmail'),"
        " ('feed', 'rss', 'F', '{}', 0, 'imap')"));
    ASSERT_TRUE(mail_mailbox_insert(connection, "g", "INBOX", 1));

    auto listed = bridge.call("mail_accounts");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(),
        R"([{"id":"damaged","displayName":"D","enabled":true,"backend":"imap","config":{"host":"","port":993,)"
        R"("tls":true,"username":"","mailbox":"INBOX"},"hasPassword":false,"lastSyncAt":null,"lastError":null,)"
        R"("onboarded":false},)"
        R"({"id":"g","displayName":"G","enabled":true,"backend":"gmail","config":{"host":"imap.gmail.com",)"
        R"("port":993,"tls":true,"username":"g@gmail.com","mailbox":"INBOX"},"hasPassword":false,)"
        R"("lastSyncAt":null,"lastError":null,"onboarded":true},)"
        R"({"id":"b-later","displayName":"Work","enabled":true,"backend":"imap","config":{"host":"h2","port":143,)"
        R"("tls":false,"username":"u2","mailbox":"Archive"},"hasPassword":true,"lastSyncAt":null,)"
        R"("lastError":null,"onboarded":false}])");

    // Unlike the list, reading a single configuration reports the damage.
    EXPECT_EQ(mail_account_config_json(raw(), "damaged").error().to_string().rfind("配置损坏：", 0), 0u);
    EXPECT_EQ(mail_account_config_json(raw(), "feed").error().to_string(), "账号 feed 不存在");
    EXPECT_EQ(mail_account_config_json(raw(), "g")->username, "g@gmail.com");
    EXPECT_EQ(*mail_backend_of(raw(), "g"), "gmail");
    // The backend comes from its own column, so it can be read although the configuration cannot.
    EXPECT_EQ(*mail_backend_of(raw(), "damaged"), "imap");
    EXPECT_EQ(mail_backend_of(raw(), "feed").error().to_string(), "账号 feed 不存在");
}

TEST_F(MailAccounts, RemovalLeavesATrimmedLowerCasedTombstoneAndAReAddWins)
{
    auto connection = raw();
    // Host and user carry spaces, a tab and capitals, so the tombstone matches later lookups only
    // if both are trimmed and lower-cased first.
    AccountConfig config { " IMAP.Example.COM ", 993, true, "\tAlice@Example.COM ", "INBOX" };
    ASSERT_TRUE(mail_account_upsert(connection, "work", "W", config, "pw", true, 1'000));
    // Saving an account already writes its tombstone row, with alive_at at the time of the save
    // and deleted_at still 0.
    EXPECT_EQ(scalar("SELECT alive_at FROM mail_deleted"), 1'000);
    EXPECT_EQ(scalar("SELECT deleted_at FROM mail_deleted"), 0);

    ASSERT_TRUE(mail_account_remove(connection, "work", 5'000));
    // The lookup normalizes its arguments too: other spacing and capitals reach the same row.
    auto times = *mail_tombstone_read(connection, " ALICE@example.com", "imap.example.com ");
    EXPECT_EQ(times.deleted_at, 5'000);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_deleted WHERE address = 'alice@example.com'"
                     " AND host = 'imap.example.com'"),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 0);
    EXPECT_EQ(stored_secret("imap:work"), std::nullopt);
    // The cached copy has to go with the stored one, or a new account with the same id would load
    // the old password.
    EXPECT_FALSE(mail_password_cache_get("imap:work"));

    // Re-added in the same millisecond as the deletion: alive one millisecond later still.
    AccountConfig again { " IMAP.Example.COM ", 993, true, "Alice@Example.COM", "INBOX" };
    // Both times would be 5'000, a tie between deleted and alive. The revival therefore takes at
    // least deleted_at + 1, which gives 5'001.
    ASSERT_TRUE(mail_account_upsert(connection, "work", "W", again, std::nullopt, true, 5'000));
    times = *mail_tombstone_read(connection, "alice@example.com", "imap.example.com");
    EXPECT_EQ(times.deleted_at, 5'000);
    EXPECT_EQ(times.alive_at, 5'001);

    // A deletion at a clock behind the last revival still lands after it; times only grow.
    ASSERT_TRUE(mail_account_remove(connection, "work", 4'000));
    // The clock says 4'000, but the deletion must land after the revival at 5'001, so it becomes
    // 5'002.
    times = *mail_tombstone_read(connection, "alice@example.com", "imap.example.com");
    EXPECT_EQ(times.deleted_at, 5'002);
    EXPECT_EQ(times.alive_at, 5'001);
    // Merging older times in keeps the larger value of each: { 1, 1 } changes neither 5'002 nor
    // 5'001.
    ASSERT_TRUE(
        mail_tombstone_upsert(connection, mail_tombstone_key("alice@example.com", "imap.example.com"), { 1, 1 }));
    times = *mail_tombstone_read(connection, "alice@example.com", "imap.example.com");
    EXPECT_EQ(times.deleted_at, 5'002);
    EXPECT_EQ(times.alive_at, 5'001);
    ASSERT_TRUE(mail_tombstone_touch(connection, "alice@example.com", "imap.example.com", 9'000));
    EXPECT_EQ(mail_tombstone_read(connection, "alice@example.com", "imap.example.com")->alive_at, 9'000);

    // An unknown address reads as zero times and not as an error.
    EXPECT_EQ(mail_tombstone_read(connection, "nobody", "nowhere")->deleted_at, 0);
    // Lower-casing goes beyond ASCII, since ẞ becomes ß, and the spaces around the address are
    // dropped.
    EXPECT_EQ(mail_tombstone_key(" ẞ@X ", "\u00A0H").address, "ß@x");
}

TEST_F(MailAccounts, RemovalWithoutAReadableAddressStillRemovesTheRow)
{
    auto connection = raw();
    // The first configuration lacks fields and cannot be read; the second reads, but its user name
    // is blank once trimmed. Neither gives an address for a tombstone, so only the row is removed.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO connector (id, kind, display_name, config_json, secret_ref, created_at) VALUES"
        " ('damaged', 'imap', 'D', '{\"host\":\"h\"}', 'imap:damaged', 1),"
        " ('blank', 'imap', 'B', '{\"host\":\"h\",\"port\":993,\"tls\":true,\"username\":\" \",\"mailbox\":\"I\"}',"
        "  NULL, 1)"));
    call("mail_account_delete", { { "id", "damaged" } });
    call("mail_account_delete", { { "id", "blank" } });
    EXPECT_EQ(scalar("SELECT count(*) FROM connector"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_deleted"), 0);

    // A missing id succeeds, clears that id's entries all the same and marks the change for the cloud.
    take_sync_dirty();
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "imap:ghost", "left over"));
    call("mail_account_delete", { { "id", "ghost" } });
    // The flag was taken just before, so it is set again by this deletion and not by the two
    // above.
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(stored_secret("imap:ghost"), std::nullopt);
}

TEST_F(MailAccounts, RemovingAGmailAccountDeletesItsCredentialsToo)
{
    set_active_account_id("alice");
    add_account("g", 1, "gmail");
    auto connection = raw();
    ASSERT_TRUE(connection.execute("INSERT INTO mail_gmail_uid (connector_id, uid, message_id) VALUES ('g', 1, 'm1')"));
    // The scoped entry and the bare one from before scopes must both go, otherwise the bare one
    // could be picked up again later. The entry of another account in the same scope has to
    // survive.
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "alice::gmail:g", "token"));
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "gmail:g", "old token"));
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, "alice::gmail:other", "kept"));

    call("mail_account_delete", { { "id", "g" } });
    EXPECT_EQ(stored_secret("alice::gmail:g"), std::nullopt);
    EXPECT_EQ(stored_secret("gmail:g"), std::nullopt);
    EXPECT_EQ(stored_secret("alice::gmail:other"), "kept");
    // The account's uid mapping and mailbox rows go with it, so a new account with the same id
    // does not start from old sync state.
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_gmail_uid"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_mailbox"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM mail_deleted WHERE address = 'g@example.com'"), 1);
}

} // namespace

namespace {

// The cloud sync's merge removes accounts inside its own transaction; the removal then joins it.
TEST_F(MailAccounts, RemovalInsideAnOpenTransactionJoinsIt)
{
    add_account("work", 1);
    ASSERT_TRUE(mail_store_upsert_header(
        raw(), { "work", "INBOX", 1, 1 }, false, 0, header(1, "Merged away", "merged@example.com", 1), 1'000));
    auto connection = raw();
    // SQLite does not nest BEGIN, so a removal that opened a transaction of its own would fail
    // here.
    ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(mail_account_remove(connection, "work", 2'000));
    // sqlite3_get_autocommit gives 0 while a transaction is open, so the removal has neither
    // committed nor rolled back what the caller began.
    EXPECT_EQ(sqlite3_get_autocommit(connection.raw()), 0); // still the caller's transaction
    ASSERT_TRUE(db_rollback(connection));
    // The rollback brings back the message and its search entry together, so both deletions were
    // part of the caller's transaction.
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 1);
    EXPECT_EQ(fts_hits("Merged"), 1);

    // The same removal again, this time committed, so that the row and the search entry are really
    // gone.
    ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
    ASSERT_TRUE(mail_account_remove(connection, "work", 2'000));
    ASSERT_TRUE(db_commit(connection));
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 0);
    EXPECT_EQ(fts_hits("Merged"), 0);
    expect_fts_intact();
}

TEST(MailTaskFailure, CodedTextsPassAndOthersAreWrapped)
{
    // A text that already carries an error code passes unchanged, so its code and parameters are
    // not buried in a second wrapper. Plain text gets "mail." and the first argument as its code,
    // the text itself as parameter, and the label before it.
    auto coded = ui_error_string("mail.sync.busy", { "a" }, "busy");
    EXPECT_EQ(task_failure_error("sync.task", "同步任务失败", coded), coded);
    EXPECT_EQ(task_failure_error("sync.task", "同步任务失败", "boom"),
        ui_error_string("mail.sync.task", { "boom" }, "同步任务失败：boom"));
    // An empty detail is wrapped as well; the message then ends after the colon.
    EXPECT_EQ(task_failure_error("fetch.body", "获取正文失败", ""),
        ui_error_string("mail.fetch.body", { "" }, "获取正文失败："));
}

} // namespace
