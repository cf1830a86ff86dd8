/*
 * Checks how AI providers are validated, stored, activated and deleted, and where their keys live.
 * Provider rows sit in the database with just a flag for the key; the key itself goes to the
 * credential store under a name made from the active account and the provider id, with a cache in
 * front of it. Next to the rows, a table of deletion and revival times remembers each service by
 * kind, base URL and model. The active account, the key cache and the sync flag are shared by the
 * whole process, so tests reset or drain them before relying on them. The lifecycle test is one
 * long sequence in which each step builds on the rows left by the one before.
 */
#include "AiFixture.h"
#include "common/SyncDirty.h"
#include "common/System.h"

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Adds nothing to the fixture but a suite name. What counts is the inherited SetUp, which selects
// the file store and clears the account and the key cache before each test.
class Providers : public AiFixture { };

// Switches the active account for one block and also switches back when a failed assertion leaves
// the test early. It returns to no account, not to the previous one, so two of these must not be
// nested.
struct ScopedAccount {
    explicit ScopedAccount(std::optional<std::string> id) { set_active_account_id(std::move(id)); }
    ~ScopedAccount() { set_active_account_id(std::nullopt); }
};

} // namespace

TEST(ProviderDraft, KindAndDraftChecks)
{
    // The kind must match exactly: capitals and spaces are refused, not normalised, and the
    // message repeats the text as it was given.
    EXPECT_EQ(*ai_provider_kind_parse("openai"), AiKind::OpenAi);
    EXPECT_EQ(*ai_provider_kind_parse("anthropic"), AiKind::Anthropic);
    for (auto text : { "OpenAI", " openai", "" }) {
        auto parsed = ai_provider_kind_parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), fmt::format("未知的提供方类型：{}", text));
        EXPECT_EQ(parsed.error().kind(), DbError::Kind::Invalid);
    }

    struct Case {
        char const* base;
        char const* model;
        char const* result; // the normalised base URL, or the message
        bool ok;
    };
    Case const cases[] = {
        { "  https://api.x.com/v1//  ", " m1 ", "https://api.x.com/v1", true },
        { "HTTPS://api.x.com", "m", "API 地址必须以 http:// 或 https:// 开头", false },
        { "", "", "API 地址不能为空", false },
        { "   ", "m", "API 地址不能为空", false },
        { "https://x", "  ", "模型名不能为空", false },
        { "http://", "m", "API 地址必须以 http:// 或 https:// 开头", false },
        { "ftp://x", "m", "API 地址必须以 http:// 或 https:// 开头", false },
    };
    for (auto const& c : cases) {
        auto draft = ai_provider_draft_check(AiKind::Anthropic, c.base, c.model);
        ASSERT_EQ(draft.has_value(), c.ok) << c.base;
        if (c.ok) {
            EXPECT_EQ(draft->base_url, c.result);
            // The expected model is written out here and not in the table, which works as long as
            // the table has a single valid row.
            EXPECT_EQ(draft->model, "m1");
            EXPECT_EQ(draft->kind, AiKind::Anthropic);
            // The check fills in just the three values it was given; id, name and the two flags
            // stay empty for the caller.
            EXPECT_TRUE(draft->id.empty() && draft->name.empty() && !draft->has_key && !draft->is_active);
        } else {
            EXPECT_EQ(draft.error().to_string(), c.result) << c.base;
        }
    }
}

TEST(ProviderDraft, KeyAccountNames)
{
    set_active_account_id(std::nullopt);
    // The id "default" is used bare, while other ids get the "provider:" prefix. An active account
    // adds its own id and "::" in front of either form, so the same provider id leads to a
    // separate key for each account.
    EXPECT_EQ(ai_key_account("default"), "default");
    EXPECT_EQ(ai_key_account("7"), "provider:7");
    set_active_account_id(std::string("_guest"));
    EXPECT_EQ(ai_key_account("7"), "_guest::provider:7");
    set_active_account_id(std::string("u1"));
    EXPECT_EQ(ai_key_account("default"), "u1::default");
    set_active_account_id(std::nullopt);
}

TEST(ProviderDraft, SameOrigin)
{
    // Scheme, host and effective port decide; path, case and outer spaces do not. A missing port
    // counts as the default of its scheme, so https without a port equals :443 and http equals
    // :80.
    EXPECT_TRUE(ai_same_origin("https://api.x.com/v1", "HTTPS://API.X.COM:443/other"));
    EXPECT_TRUE(ai_same_origin("http://127.0.0.1:80/v1", "http://127.0.0.1/v2"));
    EXPECT_FALSE(ai_same_origin("https://api.x.com/v1", "http://api.x.com/v1"));
    EXPECT_FALSE(ai_same_origin("https://api.x.com/v1", "https://api.x.com:8443/v1"));
    // The host must match as a whole; beginning with the same name is not enough.
    EXPECT_FALSE(ai_same_origin("https://api.x.com/v1", "https://api.x.com.evil.test/v1"));
    // Two equal strings are still not the same origin when they cannot be parsed, so a plain text
    // comparison could not replace this function.
    EXPECT_FALSE(ai_same_origin("not a url", "not a url"));
    EXPECT_TRUE(ai_same_origin("  https://api.x.com/v1 ", "https://api.x.com/v2"));
    EXPECT_FALSE(ai_same_origin("custom://host/v1", "custom://host/v1")); // no host-and-port origin
}

TEST_F(Providers, KeyLoadAcrossScopes)
{
    auto connection = raw();
    // An empty id is answered with no key instead of an error.
    EXPECT_EQ(*ai_key_load(connection, ""), std::nullopt);
    // A key in the store for an id without a row is never returned.
    ASSERT_TRUE(cred_write(AI_CREDENTIAL_SERVICE, "provider:ghost", "k"));
    EXPECT_EQ(*ai_key_load(connection, "ghost"), std::nullopt);

    // The pre-scope "default" key is copied into the signed-in scope's name at first use and stays where it was.
    ASSERT_TRUE(connection.execute(
        "INSERT INTO ai_provider (id, kind, base_url, model, created_at, updated_at, is_active, has_key) "
        "VALUES ('default', 'openai', 'https://a', 'm', 1, 1, 1, 1)"));
    // Written without an active account's prefix, which is the name ai_key_account gives "default"
    // when nobody is signed in.
    ASSERT_TRUE(cred_write(AI_CREDENTIAL_SERVICE, "default", "legacy-key"));
    {
        ScopedAccount account(std::string("u1"));
        EXPECT_EQ(*ai_key_load(connection, "default"), "legacy-key");
        EXPECT_EQ(stored_key("u1::default"), "legacy-key");
        EXPECT_EQ(stored_key("default"), "legacy-key");
    }
    // Another scope with the same provider id never sees u1's cached key; the guest scope does no unscoped lookup,
    // and a row that says it has a key missing from the development file gets the development message.
    {
        ScopedAccount account(std::string("_guest"));
        // The cache already holds the key for u1 under this provider id, so a cache that ignored
        // the account would return it here. The row has has_key = 1, which turns the missing key
        // into an error instead of a plain none.
        auto loaded = ai_key_load(connection, "default");
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().to_string(),
            "这一套的密钥存在系统钥匙串里，开发构建不读它（读它会每次启动都弹授权）。在设置里重新填一次 API "
            "密钥即可，之后不会再弹。");
        EXPECT_EQ(stored_key("_guest::default"), std::nullopt);
    }
    // From here on the row no longer claims a key, so a failed lookup means none and not the
    // message above. The copy for u2 still happens, which shows that it does not depend on the
    // flag.
    ASSERT_TRUE(connection.execute("UPDATE ai_provider SET has_key = 0"));
    {
        ScopedAccount account(std::string("u2"));
        EXPECT_EQ(*ai_key_load(connection, "default"), "legacy-key"); // u2 copies from the unscoped name too
        // Writing to the store directly goes past the cache. The old value coming back proves that
        // the second load did not read the store again.
        ASSERT_TRUE(cred_write(AI_CREDENTIAL_SERVICE, "u2::default", "changed-behind-our-back"));
        EXPECT_EQ(*ai_key_load(connection, "default"), "legacy-key"); // served from the cache
    }
    {
        ScopedAccount account(std::string("_guest"));
        EXPECT_EQ(*ai_key_load(connection, "default"), std::nullopt);
        // The remembered "none" holds until a key is stored through the writer.
        ASSERT_TRUE(cred_write(AI_CREDENTIAL_SERVICE, "_guest::default", "late"));
        EXPECT_EQ(*ai_key_load(connection, "default"), std::nullopt);
        // This writer trims the key and brings the cache up to date along with the store, which
        // the direct write above could not do.
        ASSERT_TRUE(ai_provider_set_key(connection, "default", " fresh "));
        EXPECT_EQ(*ai_key_load(connection, "default"), "fresh");
        EXPECT_EQ(stored_key("_guest::default"), "fresh");
    }
    // Without the file backend a missing key is simply none.
    env.set("ZVK_CREDENTIAL_STORE", std::nullopt);
    ASSERT_TRUE(connection.execute("UPDATE ai_provider SET has_key = 1"));
    ScopedAccount account(std::string("u3"));
    // Puts a remembered "none" in place before loading, so the answer can come from the cache. The
    // row says has_key = 1 at this point, yet the result is none, without the message for the
    // development file.
    ai_key_cache_put("default", std::nullopt);
    EXPECT_EQ(*ai_key_load(connection, "default"), std::nullopt);
}

TEST_F(Providers, LifecycleThroughTheCommands)
{
    // With no providers the single lookup gives null and the list gives an empty array; callers
    // have to expect both forms.
    EXPECT_EQ(call("ai_provider_get"), Json(nullptr));
    EXPECT_EQ(call("ai_providers_list"), Json::array());
    // Reading the flag also clears it. The result is thrown away here so that the check after the
    // save sees that save alone.
    take_sync_dirty();

    auto first = call("ai_provider_save",
        { { "kind", "openai" }, { "baseUrl", "https://api.one.test/v1/" }, { "model", " m1 " },
            { "key", " sk-first-secret " } });
    // No name was given, so the trimmed model takes its place. As the first provider, it also
    // becomes active without being asked to.
    EXPECT_EQ(first["name"], "m1");
    EXPECT_EQ(first["baseUrl"], "https://api.one.test/v1");
    EXPECT_EQ(first["hasKey"], true);
    EXPECT_EQ(first["isActive"], true);
    EXPECT_TRUE(take_sync_dirty());
    auto first_id = first["id"].get<std::string>();
    // An id starts with "p" and ends with "x" and a counter, which is 0 for a first insert; the
    // middle part is not checked because it changes from run to run.
    EXPECT_TRUE(first_id.starts_with("p") && first_id.ends_with("x0")) << first_id;
    auto second_id = save_provider("anthropic", "https://api.two.test", "claude", std::nullopt, "  Two ");
    auto third_id = save_provider("openai", "http://127.0.0.1:9/v1", "local", "sk-local");
    auto list = call("ai_providers_list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], first_id);
    // Comparing the dumped text fixes the order of the fields as well as their values.
    EXPECT_EQ(list[1].dump(),
        fmt::format(
            R"({{"id":"{}","name":"Two","kind":"anthropic","baseUrl":"https://api.two.test","model":"claude","hasKey":false,"isActive":false}})",
            second_id));
    EXPECT_EQ(list[2]["hasKey"], true);

    // Keys live only in the credential store; the table keeps the flag.
    EXPECT_EQ(stored_key(fmt::format("provider:{}", first_id)), "sk-first-secret");
    // SQLite in WAL mode may keep recent writes in the -wal file until a checkpoint, so searching
    // the main file alone could miss a key that had been written.
    auto database = read_text(dir / "quillstrand.db") + read_text(dir / "quillstrand.db-wal");
    EXPECT_EQ(database.find("sk-first-secret"), std::string::npos);
    EXPECT_EQ(database.find("sk-local"), std::string::npos);

    // A rename keeps the identity: no tombstone. A model change tombstones the old identity.
    call("ai_provider_save",
        { { "id", second_id }, { "name", "Renamed" }, { "kind", "anthropic" }, { "baseUrl", "https://API.two.test//" },
            { "model", "claude" } });
    // The save above also changed the URL to capitals and added slashes. It still counts as a
    // rename, because the identity is compared in normalised form.
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_deleted WHERE deleted_at > 0"), 0);
    auto changed = call("ai_provider_save",
        { { "id", second_id }, { "kind", "anthropic" }, { "baseUrl", "https://api.two.test" },
            { "model", "claude-2" } });
    // This save left out the name, so the name falls back to the new model and "Renamed" is gone.
    EXPECT_EQ(changed["name"], "claude-2");
    EXPECT_EQ(changed["hasKey"], false);
    // A row counts as deleted when deleted_at is greater than alive_at; a tie counts as alive,
    // which is why the next check uses >=.
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_deleted WHERE kind = 'anthropic' AND base_url = 'https://api.two.test' "
                     "AND model = 'claude' AND deleted_at > alive_at"),
        1);
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_deleted WHERE model = 'claude-2' AND alive_at >= deleted_at"), 1);

    // Deleting the active provider makes the oldest remaining one active and forgets the key.
    take_sync_dirty();
    EXPECT_EQ(call("ai_provider_delete", { { "id", first_id } }), Json(nullptr));
    EXPECT_TRUE(take_sync_dirty());
    // The second provider was created before the third, so it takes over, although it has no key.
    EXPECT_EQ(call("ai_provider_get")["id"], second_id);
    EXPECT_EQ(stored_key(fmt::format("provider:{}", first_id)), std::nullopt);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM ai_deleted WHERE base_url = 'https://api.one.test/v1' AND deleted_at > alive_at"),
        1);
    // Adding the same service again brings it back to life.
    save_provider("openai", "https://api.one.test/v1", "M1");
    // The model was saved as "m1" and comes back as "M1". A count of one shows that the existing
    // row was revived, since the model is matched without regard to case.
    EXPECT_EQ(
        scalar("SELECT count(*) FROM ai_deleted WHERE base_url = 'https://api.one.test/v1' AND alive_at >= deleted_at"),
        1);
    // Deleting an unknown id succeeds quietly, while activating one is refused further down.
    EXPECT_EQ(call("ai_provider_delete", { { "id", "no-such" } }), Json(nullptr));

    // Activation, key clearing and the refusals.
    EXPECT_EQ(call("ai_provider_activate", { { "id", third_id } }), Json(nullptr));
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_provider WHERE is_active = 1"), 1);
    EXPECT_EQ(refusal("ai_provider_activate", { { "id", "gone" } }), "这套配置已经不在了");
    // The refused activation must leave the earlier choice in place instead of clearing it first.
    EXPECT_EQ(call("ai_provider_get")["id"], third_id);
    // Takes no id and works on the active provider, which is why the third one was activated
    // before.
    call("ai_key_clear");
    EXPECT_EQ(call("ai_provider_get")["hasKey"], false);
    EXPECT_EQ(stored_key(fmt::format("provider:{}", third_id)), std::nullopt);
    auto connection = raw();
    // The flag and the stored key were checked above; this load shows that the cache does not
    // bring the cleared key back.
    EXPECT_EQ(*ai_key_load(connection, third_id), std::nullopt);

    take_sync_dirty();
    // Together with the sync flag drained just before, this count proves that the refusals below
    // change neither the number of rows nor the sync state.
    auto before = scalar("SELECT count(*) FROM ai_provider");
    struct Case {
        Json arguments;
        std::string error;
    };
    // An unknown id is refused instead of being inserted as a new provider. The line break sits in
    // the middle of the key, where trimming would not remove it. In the last row the key alone is
    // the reason for the refusal, as it would travel in clear text to a remote host.
    Case const cases[] = {
        { { { "kind", "OpenAI" }, { "baseUrl", "https://x" }, { "model", "m" } }, "未知的提供方类型：OpenAI" },
        { { { "kind", "openai" }, { "baseUrl", " " }, { "model", "" } }, "API 地址不能为空" },
        { { { "kind", "openai" }, { "baseUrl", "https://x" }, { "model", " " } }, "模型名不能为空" },
        { { { "id", "deleted-meanwhile" }, { "kind", "openai" }, { "baseUrl", "https://x" }, { "model", "m" } },
            "这套配置已经不在了" },
        { { { "kind", "openai" }, { "baseUrl", "https://x" }, { "model", "m" }, { "key", "sk-a\nb" } },
            "API 密钥里有换行、制表符之类的控制字符，请重新复制一次密钥再保存。" },
        { { { "kind", "openai" }, { "baseUrl", "http://remote.test/v1" }, { "model", "m" }, { "key", "sk" } },
            "不能把 API 密钥用明文 http:// 发给 http://remote.test/v1：请改用 https:// 地址（本机和局域网的服务可以用 "
            "http://）。" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("ai_provider_save", c.arguments), c.error) << c.arguments.dump();
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_provider"), before);
    EXPECT_FALSE(take_sync_dirty());
    // A provider with a saved key cannot be pointed at a clear-text remote address either.
    call("ai_provider_save",
        { { "id", second_id }, { "kind", "anthropic" }, { "baseUrl", "https://api.two.test" }, { "model", "claude-2" },
            { "key", "sk-two" } });
    // No key is passed in this save, so the refusal has to come from the one already stored. The
    // check asks for some message, not for a certain wording.
    EXPECT_NE(refusal("ai_provider_save",
                  { { "id", second_id }, { "kind", "anthropic" }, { "baseUrl", "http://api.two.test" },
                      { "model", "claude-2" } }),
        "");
    // A blank key keeps the stored one.
    EXPECT_EQ(call("ai_provider_save",
                  { { "id", second_id }, { "kind", "anthropic" }, { "baseUrl", "https://api.two.test" },
                      { "model", "claude-2" }, { "key", "   " } })["hasKey"],
        true);
    // Reads the store itself, since the flag alone would not show that the blank value had
    // replaced the key.
    EXPECT_EQ(stored_key(fmt::format("provider:{}", second_id)), "sk-two");

    // Deleting every provider leaves none active.
    for (auto const& row : call("ai_providers_list"))
        call("ai_provider_delete", { { "id", row["id"] } });
    EXPECT_EQ(call("ai_provider_get"), Json(nullptr));
    // With no active provider there is nothing to clear, and the command says so instead of
    // succeeding quietly.
    EXPECT_EQ(refusal("ai_key_clear"), "还没有配置 AI 服务");
}

TEST_F(Providers, IdsAndTombstoneClocks)
{
    auto connection = raw();
    // Two inserts within one millisecond take the next counter.
    auto a = *ai_provider_upsert(connection, std::nullopt, "", AiKind::OpenAi, "https://a", "m");
    auto b = *ai_provider_upsert(connection, std::nullopt, "", AiKind::OpenAi, "https://b", "m");
    EXPECT_TRUE(a.is_active);
    EXPECT_FALSE(b.is_active);
    // The two inserts may fall into different milliseconds, and then the counter need not move on.
    // The parts before the "x" are compared first, so the check runs just when both ids share the
    // same time.
    if (a.id.substr(0, a.id.find('x')) == b.id.substr(0, b.id.find('x'))) {
        EXPECT_TRUE(b.id.ends_with("x1")) << b.id;
    }

    // A tombstone whose other time lies in the future still takes effect.
    auto future = now_ms() + 1'000'000;
    // The row says it was revived about 1000 seconds from now, as if written by a machine whose
    // clock runs ahead. A plain current time would lose against that, so the deletion has to be
    // stamped future + 1.
    ASSERT_TRUE(connection.execute("INSERT INTO ai_deleted VALUES ('openai', 'https://f', 'm', 0, ?1)", future));
    // Kind, URL and model are given in another spelling on purpose; they must be normalised to
    // find the row above instead of adding a second one.
    ASSERT_TRUE(ai_deleted_mark_deleted(connection, "OpenAI", "https://F/", " M "));
    EXPECT_EQ(scalar("SELECT deleted_at FROM ai_deleted WHERE base_url = 'https://f'"), future + 1);
    ASSERT_TRUE(connection.execute("INSERT INTO ai_deleted VALUES ('openai', 'https://g', 'm', ?1, 0)", future));
    ASSERT_TRUE(ai_deleted_mark_alive(connection, "openai", "https://g", "m"));
    // A revival needs no extra millisecond, because equal times already count as alive.
    EXPECT_EQ(scalar("SELECT alive_at FROM ai_deleted WHERE base_url = 'https://g'"), future);
    // An empty part writes nothing.
    auto rows = scalar("SELECT count(*) FROM ai_deleted");
    // The model is blank here and the URL is empty in the next call. Both calls still report
    // success, so callers need not check the parts beforehand.
    ASSERT_TRUE(ai_deleted_mark_deleted(connection, "openai", "https://h", " "));
    ASSERT_TRUE(ai_deleted_mark_alive(connection, "openai", "", "m"));
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_deleted"), rows);

    // A key for an id without a row is stored and nothing else happens; a blank key touches nothing.
    ASSERT_TRUE(ai_provider_set_key(connection, "nobody", "k"));
    // The key is in the store, but ai_key_load would not hand it out without a row for that id.
    EXPECT_EQ(stored_key("provider:nobody"), "k");
    auto blank = ai_provider_set_key(connection, a.id, "  ");
    // Here a blank key is an error, whereas the save command takes it to mean that the stored key
    // stays.
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "密钥不能为空");
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_deleted"), rows);
}
