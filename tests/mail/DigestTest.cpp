#include "mail/Digest.h"
#include "ai/AiFixture.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "mail/MailFixture.h"

#include <string>
#include <vector>

using namespace Quill;
using namespace Quill::Testing;

namespace {

constexpr std::int64_t HOUR_MS = 3'600'000;

class MailDigestTest : public MailFixture {
protected:
    MailDigestTest()
        : MailFixture({ register_mail_commands, register_ai_commands })
    {
    }
    void SetUp() override
    {
        MailFixture::SetUp();
        ai_key_cache_clear_for_testing();
        call("ai_provider_save", { { "kind", "openai" }, { "baseUrl", server.url("/v1") }, { "model", "m" } });
    }

    // An unread message of account `id`, `hours_ago` before now; answers its item id.
    std::int64_t add_mail(std::string const& id, std::int64_t uid, std::int64_t hours_ago,
        std::optional<std::string> from = "sender@example.com")
    {
        auto mail = header(uid, fmt::format("{} subject {}", id, uid), std::nullopt, now_ms() - hours_ago * HOUR_MS);
        mail.from = std::move(from);
        store({ id, "INBOX", 1, 1 }, mail);
        return item_of(id, 1, uid);
    }

    void reply_with(std::string const& content, int status = 200)
    {
        Json body { { "choices",
            Json::array({ { { "index", 0 }, { "message", { { "role", "assistant" }, { "content", content } } } } }) } };
        server.set_routes(
            { { "/v1/chat/completions", { { "status", status }, { "body", status == 200 ? body.dump() : "down" } } } });
    }

    std::vector<Json> model_requests()
    {
        std::vector<Json> posts;
        for (auto const& request : server.requests()) {
            if (request["method"] == "POST")
                posts.push_back(Json::parse(request["body"].get<std::string>()));
        }
        return posts;
    }

    Json digest(std::string lang, Json accounts, std::optional<bool> force = std::nullopt)
    {
        Json arguments { { "lang", lang }, { "accounts", accounts } };
        if (force)
            arguments["force"] = *force;
        return call("mail_digest", arguments);
    }

    std::vector<std::string> subjects(Json const& answer)
    {
        std::vector<std::string> out;
        for (auto const& item : answer["items"])
            out.push_back(item["subject"].get<std::string>());
        return out;
    }

    FakeAi server;
    NoProxyEnv proxies;
};

TEST_F(MailDigestTest, FreshResultIsKeptAndAnsweredFromTheRow)
{
    add_account("a", 1);
    add_account("b", 2);
    add_mail("a", 1, 1);
    add_mail("a", 2, 3);
    add_mail("b", 1, 2);
    add_mail("b", 2, 4);
    add_mail("a", 3, 24 * 8); // outside the week
    auto read = add_mail("a", 4, 1);
    raw().execute("UPDATE item SET is_read = 1 WHERE id = ?1", read);
    add_account("c", 3);
    add_mail("c", 1, 1); // an account not chosen
    take_sync_dirty();

    // Rows in query order: a1 (1 h), b1 (2 h), a2 (3 h), b2 (4 h).
    reply_with(
        "好的，结果如下：\n```json\n{\"headline\":\"  先付账单 \",\"items\":[{\"i\":1,\"label\":\"账单到期\","
        "\"score\":90,\"why\":\" 今天到期 \"},{\"i\":4,\"label\":\"营销\",\"score\":70},{\"i\":2,\"label\":\"  \","
        "\"score\":70,\"why\":\"\"},{\"i\":3,\"score\":30}]}\n```");
    auto fresh = digest("zh-CN", { "b", "a" });
    EXPECT_EQ(fresh["available"], true);
    EXPECT_EQ(fresh["reason"], nullptr);
    EXPECT_EQ(fresh["headline"], "先付账单");
    EXPECT_EQ(fresh["total"], 4);
    EXPECT_EQ(fresh["important"], 3);
    EXPECT_EQ(fresh["stale"], false);
    EXPECT_EQ(
        subjects(fresh), (std::vector<std::string> { "a subject 1", "b subject 1", "b subject 2", "a subject 2" }));
    auto const& top = fresh["items"][0];
    EXPECT_EQ(top["itemId"], item_of("a", 1, 1));
    EXPECT_EQ(top["from"], "sender@example.com");
    EXPECT_EQ(top["mailbox"], "a@example.com");
    EXPECT_EQ(top["label"], "账单到期");
    EXPECT_EQ(top["importance"], 90);
    EXPECT_EQ(top["tone"], "hot");
    EXPECT_EQ(top["reason"], "今天到期");
    EXPECT_EQ(fresh["items"][1]["label"], "—");
    EXPECT_EQ(fresh["items"][1]["tone"], "warm");
    EXPECT_EQ(fresh["items"][3]["tone"], "cool");
    EXPECT_EQ(scalar("SELECT created_at FROM mail_digest WHERE id = 1"), fresh["generatedAt"].get<std::int64_t>());
    EXPECT_FALSE(sync_dirty());

    auto requests = model_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["messages"][0]["content"], mail_digest_task(false).system_prompt);
    auto input = requests[0]["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(input.starts_with("#1\n  时间: ")) << input;
    EXPECT_NE(input.find("\n  发件人: sender@example.com\n  主题: a subject 1\n  摘要: \n\n#2\n"), std::string::npos);

    // Same mail, accounts in another order: the kept row, no model call.
    auto kept = digest("zh-CN", { "a", "b" });
    EXPECT_EQ(model_requests().size(), 1u);
    EXPECT_EQ(kept, fresh);

    // Another language, then force: both call the model.
    auto english = digest("EN-us", { "a", "b" });
    ASSERT_EQ(model_requests().size(), 2u);
    EXPECT_EQ(model_requests()[1]["messages"][0]["content"], mail_digest_task(true).system_prompt);
    EXPECT_EQ(english["stale"], false);
    digest("EN-us", { "a", "b" }, true);
    EXPECT_EQ(model_requests().size(), 3u);
    digest("EN-us", { "a", "b" }, false);
    EXPECT_EQ(model_requests().size(), 3u);
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_run_log WHERE task = 'mail.digest.en'"), 2);
}

TEST_F(MailDigestTest, NothingToSummarise)
{
    for (auto const& accounts : { Json(nullptr), Json::array() }) {
        EXPECT_EQ(digest("zh-CN", accounts)["reason"], "还没有勾选要自动汇报的邮箱。");
        EXPECT_EQ(digest("en", accounts)["reason"], "No mailbox is selected for the auto digest.");
    }
    auto absent = call("mail_digest", { { "lang", "e" } });
    EXPECT_EQ(absent,
        (Json { { "available", false }, { "reason", "还没有勾选要自动汇报的邮箱。" }, { "headline", "" },
            { "total", 0 }, { "important", 0 }, { "generatedAt", 0 }, { "stale", false },
            { "items", Json::array() } }));

    add_account("a", 1);
    add_mail("a", 1, 24 * 8);
    EXPECT_EQ(digest("", { "a" })["reason"], "最近 7 天没有未读邮件。");
    EXPECT_EQ(digest("en", { "a" })["reason"], "No unread email in the last 7 days.");
    EXPECT_TRUE(model_requests().empty());
}

TEST_F(MailDigestTest, ModelFailuresFallBackToTheKeptResult)
{
    add_account("a", 1);
    add_mail("a", 1, 1, std::nullopt); // no sender at all
    add_mail("a", 2, 2, "");

    // No kept row: the failure's own text, then the "model unavailable" reason for a useless reply.
    reply_with("", 503);
    auto down = digest("zh-CN", { "a" });
    EXPECT_EQ(down["available"], false);
    EXPECT_NE(down["reason"].get<std::string>().find("503"), std::string::npos) << down;
    reply_with("抱歉，我无法完成。");
    EXPECT_EQ(digest("zh-CN", { "a" })["reason"], "这次没能汇总（模型暂时不可用）。");
    reply_with("{\"items\":[{\"i\":0},{\"i\":3}]}");
    EXPECT_EQ(digest("en", { "a" })["reason"], "Could not summarize right now (model unavailable).");

    reply_with("{\"headline\":\"h\",\"items\":[{\"i\":1,\"score\":50},{\"i\":2,\"score\":40}]}");
    auto fresh = digest("zh-CN", { "a" });
    ASSERT_EQ(fresh["total"], 2);
    EXPECT_EQ(fresh["items"][0]["from"], "");
    EXPECT_EQ(fresh["items"][1]["from"], "");
    auto input = model_requests().back()["messages"][1]["content"].get<std::string>();
    EXPECT_NE(input.find("发件人: ?\n"), std::string::npos) << input;

    // Another mail set and another language: the kept row comes back marked stale.
    add_mail("a", 3, 3);
    reply_with("", 503);
    auto stale = digest("en", { "a" });
    EXPECT_EQ(stale["stale"], true);
    EXPECT_EQ(stale["headline"], "h");
    EXPECT_EQ(stale["generatedAt"], fresh["generatedAt"]);
    reply_with("no json here");
    EXPECT_EQ(digest("en", { "a" })["stale"], true);
}

TEST_F(MailDigestTest, KeptPayloadIsCheckedAndBackfilled)
{
    add_account("a", 1);
    auto first = add_mail("a", 1, 1);
    auto second = add_mail("a", 2, 2);
    reply_with("{\"items\":[{\"i\":1,\"score\":50},{\"i\":2,\"score\":60}]}");
    digest("zh-CN", { "a" });
    ASSERT_EQ(model_requests().size(), 1u);

    // An older payload without item ids: found again by uid on a cache hit.
    auto uid_of = [&](std::int64_t item) {
        return *raw().query_row(
            "SELECT uid FROM item WHERE id = ?1", [](Statement& statement) { return statement.column_text(0); }, item);
    };
    Json payload { { "headline", "old" },
        { "items",
            Json::array({ { { "id", uid_of(first) }, { "label", "" }, { "importance", 70.5 } },
                { { "id", uid_of(second) }, { "itemId", 2.5 }, { "importance", 120 } },
                { { "id", "gone" }, { "occurredAt", 5 } } }) } };
    ASSERT_TRUE(raw().execute("UPDATE mail_digest SET payload = ?1", payload.dump()));
    auto kept = digest("zh-CN", { "a" });
    EXPECT_EQ(model_requests().size(), 1u);
    EXPECT_EQ(kept["headline"], "old");
    ASSERT_EQ(kept["items"].size(), 3u);
    EXPECT_EQ(kept["items"][0]["itemId"], second);
    EXPECT_EQ(kept["items"][0]["importance"], 100);
    EXPECT_EQ(kept["items"][1]["itemId"], 0); // "gone": occurredAt 5 is newer than nothing
    EXPECT_EQ(kept["items"][2]["itemId"], first);
    EXPECT_EQ(kept["items"][2]["importance"], 0);
    EXPECT_EQ(kept["items"][2]["label"], "");
    EXPECT_EQ(kept["items"][1]["label"], "—");

    // A damaged payload counts as no row: the model is asked again.
    for (std::string damaged : { "{\"items\":[{\"id\":5}]}", "{\"items\":{}}", "[]", "{\"items\":[1]}", "not json" }) {
        SCOPED_TRACE(damaged);
        ASSERT_TRUE(raw().execute("UPDATE mail_digest SET payload = ?1", damaged));
        auto before = model_requests().size();
        digest("zh-CN", { "a" });
        EXPECT_EQ(model_requests().size(), before + 1);
    }
}

TEST(MailDigestReply, EntryRules)
{
    std::string reply = "{\"headline\":7,\"items\":[{\"i\":0},{\"i\":41},{\"index\":2.0},{\"i\":\"3\",\"index\":3},"
                        "{\"index\":4},{\"i\":5,\"score\":85.5},{\"i\":6,\"score\":-3},{\"i\":7,\"score\":120},"
                        "{\"i\":8,\"label\":\"  \",\"why\":\"\"},{\"i\":9,\"score\":\"90\"},{\"i\":-1},{\"i\":1.5},"
                        "{\"i\":40,\"score\":18446744073709551615},{\"i\":40,\"score\":1}, 5, \"x\", null]}";
    auto read = read_digest_reply("```json\n" + reply + "\n```", 40);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->headline, "");
    struct Expected {
        std::size_t index;
        std::int64_t score;
        std::string label;
    };
    std::vector<Expected> expected { { 4, 50, "—" }, { 5, 50, "—" }, { 6, 0, "—" }, { 7, 100, "—" }, { 8, 50, "—" },
        { 9, 50, "—" }, { 40, 100, "—" }, { 40, 1, "—" } };
    ASSERT_EQ(read->entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read->entries[i].index, expected[i].index);
        EXPECT_EQ(read->entries[i].score, expected[i].score);
        EXPECT_EQ(read->entries[i].label, expected[i].label);
        EXPECT_EQ(read->entries[i].why, "");
    }

    for (std::string none : { "", "no object", "} {", "{\"a\":1} and {\"b\":2}", "[1, 2]", "{\"a\":" }) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(read_digest_reply(none, 3));
    }
    auto empty = read_digest_reply("{\"headline\":\" h \",\"items\":5}", 3);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->headline, "h");
    EXPECT_TRUE(empty->entries.empty());
}

TEST(MailDigestReply, TonesAndOrder)
{
    for (auto [score, tone] : std::vector<std::pair<std::int64_t, std::string_view>> { { 100, "hot" }, { 85, "hot" },
             { 84, "warm" }, { 65, "warm" }, { 64, "normal" }, { 45, "normal" }, { 44, "cool" }, { 0, "cool" } })
        EXPECT_EQ(digest_tone(score), tone) << score;

    auto item = [](char const* id, std::int64_t importance, std::int64_t occurred_at) {
        MailDigestItem made;
        made.id = id;
        made.importance = importance;
        made.occurred_at = occurred_at;
        return made;
    };
    std::vector<MailDigestItem> items { item("a", 50, 1), item("b", 50, 3), item("c", 90, 1), item("d", 50, 3) };
    sort_digest_items(items);
    std::string order;
    for (auto const& item : items)
        order += item.id;
    EXPECT_EQ(order, "cbda");
}

TEST(MailDigestFingerprint, HashesTheSortedAccountsAndRows)
{
    std::vector<std::string> accounts { "a", "b" };
    auto row = [](char const* id, std::int64_t occurred_at, bool is_read) {
        DigestRow made;
        made.id = id;
        made.occurred_at = occurred_at;
        made.is_read = is_read;
        return made;
    };
    std::vector<DigestRow> rows { row("u1", 10, false), row("u2", 20, true) };
    // "v3-mailbox#a,b,#u1|10|0;u2|20|1;" hashed with FNV-1a 64.
    std::uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : std::string("v3-mailbox#a,b,#u1|10|0;u2|20|1;")) {
        hash ^= c;
        hash *= 0x100000001b3;
    }
    EXPECT_EQ(digest_fingerprint(accounts, rows), fmt::format("{:016x}:2", hash));
    EXPECT_TRUE(digest_lang_is_english("EN-us"));
    EXPECT_TRUE(digest_lang_is_english("en"));
    EXPECT_FALSE(digest_lang_is_english("e"));
    EXPECT_FALSE(digest_lang_is_english("zh-CN"));

    std::vector<DigestRow> long_row(1);
    long_row[0].title = std::string(200, 't');
    long_row[0].snippet = std::string(300, 's');
    EXPECT_EQ(digest_model_input(long_row, true),
        fmt::format("#1\n  time: 0\n  from: ?\n  subject: {}…\n  snippet: {}…\n\n", std::string(160, 't'),
            std::string(240, 's')));
}

} // namespace
