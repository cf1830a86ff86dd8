#include "mail/ImapTestSupport.h"
#include "mail/MailAi.h"
#include "ai/AiFixture.h"
#include "ai/TaskBodies.h"
#include "common/Text.h"
#include "mail/MailFixture.h"
#include "support/Dovecot.h"

using namespace Quill;
using namespace Quill::Testing;

namespace {

class MailAi : public MailFixture {
protected:
    MailAi()
        : MailFixture({ register_mail_commands, register_ai_commands })
    {
    }
    void SetUp() override
    {
        MailFixture::SetUp();
        ai_key_cache_clear_for_testing();
        // The first provider saved is the active one; a loopback service needs no key.
        call("ai_provider_save", { { "kind", "openai" }, { "baseUrl", server.url("/v1") }, { "model", "m" } });
    }

    // The system prompt and the user text of the `index`th request the fake service received.
    std::pair<std::string, std::string> sent(std::size_t index)
    {
        auto body = Json::parse(server.requests()[index]["body"].get<std::string>());
        return { body["messages"][0]["content"].get<std::string>(), body["messages"][1]["content"].get<std::string>() };
    }
    std::string text_of(std::string const& sql) const
    {
        return *raw().query_row(sql, [](Statement& row) { return row.column_text(0); });
    }
    std::int64_t cached_rows(std::int64_t item)
    {
        return scalar(fmt::format("SELECT count(*) FROM ai_item_result WHERE item_id = {}", item));
    }
    static std::string_view prompt_of(std::string_view task) { return ai_task_find(task)->system_prompt; }

    FakeAi server;
    NoProxyEnv proxies;
};

std::string plain_message(std::string_view subject, std::string_view body)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: {}\r\n"
                       "Date: Mon, 1 Jul 2024 10:00:00 +0000\r\nMessage-ID: <{}@example.com>\r\n\r\n{}",
        subject, subject, body);
}

TEST_F(MailAi, ANeverFetchedMailIsFetchedOverImapThenAnsweredAndCached)
{
    Dovecot dovecot;
    dovecot.save(plain_message("Plan", "Please review the plan before Friday.\r\n"));
    dovecot.save(plain_message("Nothing", ""));
    call("mail_account_save",
        { { "account",
            { { "id", "dove" }, { "displayName", "Dove" },
                { "config",
                    { { "host", "127.0.0.1" }, { "port", dovecot.imaps_port() }, { "tls", true },
                        { "username", Dovecot::USER }, { "mailbox", "INBOX" } } },
                { "password", Dovecot::PASSWORD } } } });
    auto uid_validity = call("mail_account_onboard", { { "id", "dove" } }).get<std::int64_t>();
    EXPECT_EQ(call("mail_sync", { { "id", "dove" } })["inserted"], 2);
    auto item = item_of("dove", uid_validity, 1);
    ASSERT_EQ(scalar(fmt::format("SELECT body_text IS NULL FROM item WHERE id = {}", item)), 1);

    Json translate { { "id", "dove" }, { "itemId", item }, { "action", "translate" }, { "lang", "zh-CN" } };
    auto first = call("mail_ai", translate);
    auto sender = text_of(fmt::format("SELECT from_addr FROM item WHERE id = {}", item));
    auto input = fmt::format("主题：Plan\n发件人：{}\n\n正文：\n{}", sender, "Please review the plan before Friday.");
    EXPECT_EQ(first.dump(),
        Json({ { "content", "[m] " + input }, { "cached", false }, { "model", "m" }, { "skipped", nullptr } }).dump());
    EXPECT_EQ(sent(0), std::pair(std::string(prompt_of("mail.translate")), input));
    // The fetch stored the body with the mail and left the message unread on the server.
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'fetched' FROM item WHERE id = {}", item)), 1);
    EXPECT_EQ(dovecot.flags(1).find("\\Seen"), std::string::npos) << dovecot.flags(1);

    // The answer is cached for this command and for the item command with the same task.
    auto again = call("mail_ai", translate);
    EXPECT_EQ(again["cached"], true);
    EXPECT_EQ(again["content"], first["content"]);
    EXPECT_EQ(call("item_ai", { { "itemId", item }, { "taskId", "mail.translate" } })["cached"], true);
    translate["force"] = true;
    EXPECT_EQ(call("mail_ai", translate)["cached"], false);
    EXPECT_EQ(server.requests().size(), 2u);

    // The language picks the task: English to English is skipped, the English summary runs its own prompt.
    translate["lang"] = "en_US";
    EXPECT_EQ(
        call("mail_ai", translate).dump(), R"({"content":"","cached":false,"model":"","skipped":"same-language"})");
    auto summary
        = call("mail_ai", { { "id", "dove" }, { "itemId", item }, { "action", "summarize" }, { "lang", " EN-gb " } });
    EXPECT_EQ(summary["cached"], false);
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(sent(2).first, prompt_of("mail.summarize.en"));

    // A message whose fetched text is empty has nothing to translate; its body is stored all the same.
    auto empty = item_of("dove", uid_validity, 2);
    EXPECT_EQ(
        refusal("mail_ai", { { "id", "dove" }, { "itemId", empty }, { "action", "summarize" }, { "lang", "zh" } }),
        "这封邮件没有可翻译的正文（可能是纯附件或 HTML 里没有文字）");
    EXPECT_EQ(scalar(fmt::format("SELECT body_state = 'fetched' FROM item WHERE id = {}", empty)), 1);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(MailAi, LongBodiesAreCutButCachedByTheFullBody)
{
    add_account("acct", 1);
    store({ "acct", "INBOX", 1, 1 }, header(1, "Long", "long@test", 1000));
    auto item = item_of("acct", 1, 1);
    std::string body;
    for (int index = 0; index < 8001; ++index)
        body += "é";
    ASSERT_TRUE(raw().execute("UPDATE item SET body_text = ?1, body_state = 'fetched' WHERE id = ?2", body, item));

    call("mail_ai", { { "id", "acct" }, { "itemId", item }, { "action", "summarize" }, { "lang", "zh" } });
    auto cut = fmt::format("{}\n\n【正文过长，以上为前 8000 个字符，后续内容已省略】", first_scalars(body, 8000));
    auto input = fmt::format("主题：Long\n发件人：sender@example.com\n\n正文：\n{}", cut);
    // The task's own limit then applies to the whole input.
    EXPECT_EQ(sent(0).second, ai_truncate_input(input, 8000));
    auto provider = ai_active_provider(raw());
    ASSERT_TRUE(provider);
    EXPECT_EQ(text_of(fmt::format("SELECT body_hash FROM ai_item_result WHERE item_id = {}", item)),
        ai_body_hash(provider->base_url, prompt_of("mail.summarize"), body));

    // Exactly 8000 characters go as they are.
    body.resize(body.size() - std::string("é").size());
    ASSERT_TRUE(raw().execute("UPDATE item SET body_text = ?1 WHERE id = ?2", body, item));
    call("mail_ai", { { "id", "acct" }, { "itemId", item }, { "action", "summarize" }, { "lang", "zh" } });
    EXPECT_EQ(sent(1).second,
        ai_truncate_input(fmt::format("主题：Long\n发件人：sender@example.com\n\n正文：\n{}", body), 8000));
}

TEST_F(MailAi, RefusalsCacheNothing)
{
    add_account("acct", 1);
    add_account("gm", 2, "gmail");
    store({ "acct", "INBOX", 1, 1 }, header(1, "Unfetched", "u@test", 1000));
    store({ "gm", "INBOX", 1, 1 }, header(1, "Gmail", "g@test", 1000));
    auto unfetched = item_of("acct", 1, 1);
    auto gmail = item_of("gm", 1, 1);
    auto args = [](std::string id, std::int64_t item, std::string action, std::string lang) {
        return Json { { "id", id }, { "itemId", item }, { "action", action }, { "lang", lang } };
    };

    struct Case {
        Json arguments;
        std::string answer;
    };
    std::vector<Case> cases {
        // The wrapper's checks come before any work, even for an item that does not exist.
        { args("acct", 9999, "Translate", "zh"), "未知的 AI 操作：Translate。可用值：translate、summarize" },
        { args("acct", 9999, "translate", "fr"), "不支持的语言「fr」。目前只支持 zh（中文）与 en（英文）。" },
        { args("acct", 9999, "translate", " zhx "), "不支持的语言「 zhx 」。目前只支持 zh（中文）与 en（英文）。" },
        { args("acct", 9999, "summarize", ""), "不支持的语言「」。目前只支持 zh（中文）与 en（英文）。" },
        { args("acct", 9999, "summarize", "en"), "找不到这条内容（可能已被删除）" },
        // No body stored and no account to fetch it with: its error, nothing cached.
        { args("ghost", unfetched, "translate", "zh"), "账号 ghost 不存在" },
        { args("gm", gmail, "translate", "zh"), "账号 gm 不存在" },
    };
    for (auto const& entry : cases)
        EXPECT_EQ(refusal("mail_ai", entry.arguments), entry.answer) << entry.arguments.dump();
    EXPECT_EQ(
        split_ui_error(refusal("mail_ai", args("acct", unfetched, "translate", "zh"))).code, "mail.noStoredPassword");

    // A failing service stores nothing either.
    ASSERT_TRUE(raw().execute("UPDATE item SET body_text = 'Body', body_state = 'fetched' WHERE id = ?1", unfetched));
    server.set_routes({ { "/v1/chat/completions", { { "status", 500 }, { "body", "x" } } } });
    EXPECT_EQ(refusal("mail_ai", args("acct", unfetched, "summarize", "zh")), "AI 服务返回 500（服务端错误）：x");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(cached_rows(unfetched) + cached_rows(gmail), 0);
}

} // namespace
