#include "ai/Tasks.h"
#include "AiFixture.h"
#include "ai/Models.h"
#include "ai/TaskBodies.h"
#include "ai/Usage.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"

#include <set>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class Tasks : public AiFixture {
protected:
    // A provider on the fake service, active, without a key (a loopback service needs none).
    std::string use_fake(AiKind kind = AiKind::OpenAi, std::string_view model = "m")
    {
        return save_provider(ai_kind_text(kind), server.url("/v1"), model);
    }
    std::int64_t add_item(std::string_view title, std::optional<std::string> body)
    {
        auto connection = raw();
        EXPECT_TRUE(connection.execute(
            "INSERT OR IGNORE INTO connector (id, kind, display_name, created_at) VALUES ('c1', 'rss', 'Feed', 1)"));
        auto inserted = connection.execute("INSERT INTO item (uid, connector_id, kind, title, body_text, body_state, "
                                           "occurred_at, created_at, updated_at) "
                                           "VALUES (?1, 'c1', 'feed', ?2, ?3, ?4, 1, 1, 1)",
            fmt::format("u{}", ++m_items), title, body, body ? "fetched" : "pending");
        EXPECT_TRUE(inserted);
        return connection.last_insert_rowid();
    }
    Json log_rows() const
    {
        auto statement = *raw().prepare("SELECT task, model, ok, chars, error FROM ai_run_log ORDER BY id");
        Json rows = Json::array();
        while (*statement.step())
            rows.push_back(
                Json::array({ *statement.column_text(0), *statement.column_text(1), *statement.column_int64(2),
                    *statement.column_int64(3), statement.column_optional_text(4)->value_or("<null>") }));
        return rows;
    }

    FakeAi server;

private:
    int m_items { 0 };
};

} // namespace

TEST(TaskTable, FortyFourTasksAndTheirInvariants)
{
    auto table = ai_task_table();
    ASSERT_EQ(table.size(), 44u);
    EXPECT_EQ(table[0].id, "mail.translate");
    EXPECT_EQ(table[35].id, "writing.style");
    EXPECT_EQ(table[37].id, "writing.inspire.en");
    EXPECT_EQ(table[43].id, "iching.explain.en");
    std::set<std::string_view> ids;
    std::size_t twins = 0;
    for (auto const& task : table) {
        EXPECT_TRUE(ids.insert(task.id).second) << task.id;
        EXPECT_TRUE(task.max_input == 2000 || task.max_input == 8000 || task.max_input == 12000) << task.id;
        EXPECT_LE(task.group, 8);
        EXPECT_NE(task.group, 5) << task.id; // the workflow group has no built-in task
        EXPECT_EQ(task.item_scoped, task.id.starts_with("mail.") || task.id.starts_with("feed.")) << task.id;
        EXPECT_EQ(task.kind == AiTaskKind::Translate, task.id.find(".translate") != std::string_view::npos) << task.id;
        bool english = task.id.ends_with(".en");
        EXPECT_EQ(task.output_lang, english ? AiLang::English : AiLang::Chinese) << task.id;
        EXPECT_EQ(ai_task_find(task.id), &task);

        // The prompt's shape: a role line, an empty line, numbered rules under their heading.
        std::string_view prompt = task.system_prompt;
        auto blank_line = prompt.find("\n\n");
        ASSERT_NE(blank_line, std::string_view::npos) << task.id;
        auto rules = prompt.substr(blank_line + 2);
        EXPECT_TRUE(rules.starts_with("要求：\n1. ") || rules.starts_with("Requirements:\n1. ")
            || rules.starts_with("Rules:\n1. "))
            << task.id;
        // Chinese prompts are written in Chinese; the English twins in English, except the translation twins.
        auto written = guess_text_language(prompt);
        if (!english || task.kind == AiTaskKind::Translate) {
            EXPECT_EQ(written, AiLang::Chinese) << task.id;
        } else {
            EXPECT_EQ(written, AiLang::English) << task.id;
        }

        if (!english)
            continue;
        auto const* base = ai_task_find(task.id.substr(0, task.id.size() - 3));
        ASSERT_NE(base, nullptr) << task.id;
        ++twins;
        EXPECT_EQ(base->group, task.group);
        EXPECT_EQ(base->kind, task.kind);
        EXPECT_EQ(base->max_input, task.max_input);
        EXPECT_EQ(base->item_scoped, task.item_scoped);
        EXPECT_NE(base->system_prompt, task.system_prompt);
        if (task.group == 8) {
            EXPECT_EQ(task.label_zh, std::string(base->label_zh) + "（英文）");
            EXPECT_EQ(task.label_en, std::string(base->label_en) + " (English)");
        } else if (task.kind != AiTaskKind::Translate) { // the translation twins name their target language
            EXPECT_EQ(task.label_zh, base->label_zh);
            EXPECT_EQ(task.label_en, base->label_en);
        }
    }
    EXPECT_EQ(twins, 22u);

    // Shared translation prompts and the fixed markers the interface and the editors read back.
    for (auto id : { "feed.translate", "doc.translate" })
        EXPECT_EQ(ai_task_find(id)->system_prompt, ai_task_find("mail.translate")->system_prompt);
    for (auto id : { "feed.translate.en", "doc.translate.en" })
        EXPECT_EQ(ai_task_find(id)->system_prompt, ai_task_find("mail.translate.en")->system_prompt);
    EXPECT_EQ(ai_task_find("mail.translate")->system_prompt,
        "你是专业翻译。把用户给的内容翻译成简体中文。\n\n要求：\n1. "
        "只输出译文，不要任何前言、说明或「以下是翻译」之类的引导语。\n2. "
        "保留原文的专有名词、产品名、代码、命令、URL、版本号与人名，不要意译。\n3. "
        "保留原文的段落结构、列表与逐行格式，不要合并段落。\n4. "
        "原文已经是简体中文时原样输出，不要改写或润色（那是「润色」的职责）。\n5. 原文可能夹带历史引用（以 > "
        "开头，或在「在……写道」之后），照常翻译。");
    EXPECT_EQ(ai_task_find("doc.polish.en")->system_prompt,
        "You are an English editor polishing prose.\n\nRequirements:\n1. Keep the meaning and information identical; "
        "change only the expression: cut redundancy, fix grammar, keep terminology consistent.\n2. Preserve the "
        "paragraph structure and register (formal stays formal, casual stays casual).\n3. Do not expand, and do not "
        "introduce ideas that are not in the original.\n4. Output the polished text only — do not explain what you "
        "changed.");
    struct Marker {
        char const* id;
        std::vector<std::string_view> texts;
    };
    Marker const markers[] = {
        { "mail.summarize", { "2-4", "待办：" } },
        { "mail.summarize.en", { "2-4", "Action:" } },
        { "doc.summarize", { "3-6", "「- 」" } },
        { "learn.plan", { "## 你已经有的", "## 接下来 4 步", "## 该补的材料", "## 一个自测", "400" } },
        { "learn.plan.en",
            { "## What you already have", "## Next 4 steps", "## What to add", "## Self-check", "400 words" } },
        { "learn.review", { "## 结构问题", "## 理解上的漏洞", "## 该补的缺口", "500" } },
        { "card.summarize", { "1)", "4)", "400" } },
        { "card.summarize.en", { "200 words" } },
        { "writing.outline", { "主线：", "# 第N卷 卷名", "## 第N章 章节名", "（新增）", "2-4" } },
        { "writing.outline.en", { "Main line:", "# Volume N Title", "## Chapter N Title", "(new)" } },
        { "writing.names", { "名称 —— 一句话说明它为什么合适" } },
        { "writing.polish", { "轻修", "中等", "重写" } },
        { "writing.continue", { "---", "## 第N章 章名", "【需求】" } },
        { "writing.inspire", { "方向 —— 冲突是什么 —— 会带来什么后果" } },
        { "writing.style", { "6-8", "30", "200" } },
        { "writing.cast", { R"("people")", R"("links")", "12", "20" } },
        { "writing.cast.en", { R"("people")", R"("links")", "12 words" } },
        { "asset.keywords", { "Unsplash", "3-5", "1-3" } },
        { "fortune.explain", { "120-200" } },
        { "fortune.explain.en", { "80-140 words" } },
        { "iching.explain", { "150-240" } },
        { "iching.explain.en", { "100-180 words" } },
    };
    for (auto const& marker : markers) {
        for (auto text : marker.texts)
            EXPECT_NE(ai_task_find(marker.id)->system_prompt.find(text), std::string_view::npos)
                << marker.id << " " << text;
    }
}

TEST(TaskTable, LanguageGuessAndInputCut)
{
    struct Case {
        char const* text;
        AiLang lang;
    };
    Case const cases[] = {
        { "", AiLang::Other },
        { "hello", AiLang::English },
        { "你好", AiLang::Chinese },
        { "你好 hello", AiLang::Chinese },
        { "好 hello", AiLang::English },
        { "ひらがな", AiLang::Other },
        { "12345 !?", AiLang::Other },
        { "你好かな hello", AiLang::Other },
    };
    for (auto const& c : cases)
        EXPECT_EQ(guess_text_language(c.text), c.lang) << c.text;

    EXPECT_EQ(ai_truncate_input("  abcdef \n", 3), "abc\n\n[内容过长，已截断：原文 6 字，这里只送了前 3 字]");
    EXPECT_EQ(ai_truncate_input(" abc ", 3), "abc");
    EXPECT_EQ(ai_truncate_input("汉字汉字", 2), "汉字\n\n[内容过长，已截断：原文 4 字，这里只送了前 2 字]");
}

TEST_F(Tasks, TaskListAndCommandChecks)
{
    auto english = call("ai_tasks", { { "lang", "en" } });
    ASSERT_EQ(english.size(), 44u);
    EXPECT_EQ(english[0].dump(),
        R"({"id":"mail.translate","label":"Translate to Chinese","group":"mail","groupLabel":"Mail","maxInput":8000,"itemScoped":true})");
    EXPECT_EQ(call("ai_tasks", { { "lang", "zh" } })[0]["label"], "译成中文");
    EXPECT_EQ(call("ai_tasks", { { "lang", "zh" } })[43]["groupLabel"], "小游戏");
    for (auto lang : { Json("EN"), Json("en-US"), Json(nullptr) }) {
        set_ui_english(false);
        EXPECT_EQ(call("ai_tasks", { { "lang", lang } })[0]["groupLabel"], "邮件");
        set_ui_english(true);
        EXPECT_EQ(call("ai_tasks", { { "lang", lang } })[0]["groupLabel"], "Mail");
    }
    EXPECT_EQ(call("ai_tasks")[0]["groupLabel"], "Mail");

    auto unknown = refusal("ai_run", { { "taskId", "doc.polish " }, { "text", "x" } });
    EXPECT_TRUE(unknown.starts_with("未知的 AI 任务「doc.polish 」。可用任务：mail.translate、mail.translate.en、"))
        << unknown;
    EXPECT_TRUE(unknown.ends_with("、iching.explain、iching.explain.en")) << unknown;
    EXPECT_EQ(refusal("ai_run", { { "taskId", "mail.translate" }, { "text", "x" } }),
        "“Translate to Chinese” only runs on a specific item, not on arbitrary text.");
    set_ui_english(false);
    EXPECT_EQ(refusal("ai_run", { { "taskId", "mail.translate" }, { "text", "x" } }),
        "「译成中文」需要针对具体条目运行，不能直接处理任意文本。");
    EXPECT_EQ(refusal("item_ai", { { "itemId", 1 }, { "taskId", "doc.polish" } }),
        "「润色」不是针对条目的任务，请用 ai_run。");
    EXPECT_EQ(refusal("ai_run", { { "taskId", "doc.polish" }, { "text", "x" } }), AI_NO_PROVIDER_TEXT);
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Tasks, RunsLogFailuresButNotRefusals)
{
    use_fake(AiKind::Anthropic, "claude-x");
    auto answer = call("ai_run", { { "taskId", "doc.polish" }, { "text", "  一段文字  " } });
    EXPECT_EQ(answer.dump(), R"({"content":"[claude-x] 一段文字","cached":false,"model":"claude-x","skipped":null})");
    auto request = server.requests()[0];
    EXPECT_EQ(Json::parse(request["body"].get<std::string>())["system"], ai_task_find("doc.polish")->system_prompt);

    // Same-language translations skip the service; kana or digits alone do not.
    EXPECT_EQ(call("ai_run", { { "taskId", "doc.translate" }, { "text", "已经是中文" } }).dump(),
        R"({"content":"","cached":false,"model":"","skipped":"same-language"})");
    EXPECT_EQ(call("ai_run", { { "taskId", "doc.translate.en" }, { "text", "already English" } })["skipped"],
        "same-language");
    EXPECT_EQ(call("ai_run", { { "taskId", "doc.translate" }, { "text", "12345" } })["skipped"], Json(nullptr));
    EXPECT_EQ(call("ai_run", { { "taskId", "doc.translate" }, { "text", "ありがとう" } })["skipped"], Json(nullptr));
    EXPECT_EQ(server.requests().size(), 3u);

    // Refusals: empty input (even without a key), a private address without a key. Nothing logged.
    EXPECT_EQ(refusal("ai_run", { { "taskId", "doc.polish" }, { "text", " \n " } }), "没有可交给 AI 处理的文字。");
    auto lan = save_provider("openai", "http://192.168.1.10/v1", "lan");
    call("ai_provider_activate", { { "id", lan } });
    EXPECT_EQ(refusal("ai_run", { { "taskId", "doc.polish" }, { "text", "x" } }), AI_NO_KEY_TEXT);
    EXPECT_EQ(log_rows().size(), 3u);

    // A failure with an HTTP status is logged with its text; the input size counts the truncation note.
    auto failing = save_provider("openai", server.url("/bad"), "m-bad");
    call("ai_provider_activate", { { "id", failing } });
    server.set_routes({ { "/bad/chat/completions", { { "status", 503 }, { "body", std::string(1000, 'e') } } } });
    std::string long_text(2001, 'a');
    auto error = refusal("ai_run", { { "taskId", "asset.keywords" }, { "text", long_text } });
    EXPECT_TRUE(error.starts_with("AI 服务返回 503（服务端错误）：eee")) << error;
    auto rows = log_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], Json::array({ "doc.polish", "claude-x", 1, 4, "<null>" }));
    EXPECT_EQ(rows[3][0], "asset.keywords");
    EXPECT_EQ(rows[3][1], "m-bad");
    EXPECT_EQ(rows[3][2], 0);
    EXPECT_EQ(rows[3][3], static_cast<std::int64_t>(scalar_count(ai_truncate_input(long_text, 2000))));
    EXPECT_EQ(rows[3][4], std::string(first_scalars(error, 400)));
    EXPECT_EQ(scalar_count(rows[3][4].get<std::string>()), 400u);
}

TEST_F(Tasks, RunLogPruning)
{
    auto connection = raw();
    auto now = now_ms();
    // 20,000 recent rows and two older than 90 days.
    ASSERT_TRUE(connection.execute("INSERT INTO ai_run_log (task, model, ok, chars, duration_ms, error, created_at) "
                                   "VALUES ('old', 'm', 1, 1, 1, NULL, ?1), ('old', 'm', 1, 1, 1, NULL, ?2)",
        now - AI_RUN_LOG_MAX_AGE_MS - 60'000, now - AI_RUN_LOG_MAX_AGE_MS - 1));
    ASSERT_TRUE(connection.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                                   "INSERT INTO ai_run_log (task, model, ok, chars, duration_ms, error, created_at) "
                                   "SELECT 'seed', 'm', 1, 1, 1, NULL, ?1 FROM n",
        now));
    ai_run_log_write(*open_db(*handle, OPEN_READ_WRITE, true), "doc.polish", "m", std::string(1000, 'z'), 5, 7);
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_run_log"), 20000);
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_run_log WHERE task = 'old'"), 0);
    EXPECT_EQ(scalar("SELECT min(id) FROM ai_run_log"), 4); // the oldest seed row made room for the new one
    EXPECT_EQ(
        scalar("SELECT length(error) FROM ai_run_log WHERE task = 'doc.polish' AND ok = 0 AND duration_ms = 7"), 400);
}

TEST_F(Tasks, ItemResultsAreCachedByFingerprint)
{
    auto provider_id = use_fake(AiKind::OpenAi, "m1");
    auto item = add_item("  标题  ", std::string("Some English body"));
    Json arguments { { "itemId", item }, { "taskId", "feed.summarize" } };
    auto first = call("item_ai", arguments);
    EXPECT_EQ(first.dump(),
        R"({"content":"[m1] 标题：标题\n\nSome English body","cached":false,"model":"m1","skipped":null})");
    auto second = call("item_ai", arguments);
    EXPECT_EQ(second["cached"], true);
    EXPECT_EQ(second["content"], first["content"]);
    EXPECT_EQ(server.requests().size(), 1u);

    // Force skips the read and replaces the row.
    arguments["force"] = true;
    EXPECT_EQ(call("item_ai", arguments)["cached"], false);
    EXPECT_EQ(server.requests().size(), 2u);
    arguments["force"] = nullptr;
    EXPECT_EQ(call("item_ai", arguments)["cached"], true);

    // A change of body, model or service address asks again.
    auto asks = [&](auto change) {
        change();
        auto before = server.requests().size();
        EXPECT_EQ(call("item_ai", arguments)["cached"], false);
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(call("item_ai", arguments)["cached"], true);
    };
    asks([&] { ASSERT_TRUE(raw().execute("UPDATE item SET body_text = 'Another body' WHERE id = ?1", item)); });
    asks([&] {
        call("ai_provider_save",
            { { "id", provider_id }, { "kind", "openai" }, { "baseUrl", server.url("/v1") }, { "model", "m2" } });
    });
    asks([&] {
        call("ai_provider_save",
            { { "id", provider_id }, { "kind", "openai" }, { "baseUrl", server.url("/v1/") + "x/.." },
                { "model", "m2" } });
    });
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_item_result"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_run_log"), server.requests().size());

    // The fingerprint covers address, prompt and body, each length-prefixed.
    EXPECT_EQ(ai_body_hash(" https://a ", "p", "b"), ai_body_hash("https://a", "p", "b"));
    EXPECT_NE(ai_body_hash("https://a", "pb", ""), ai_body_hash("https://a", "p", "b"));
    EXPECT_EQ(ai_body_hash("", "", "").size(), 64u);

    // A blank title sends the body alone; a translation already in the target language is skipped.
    auto bare = add_item("   ", std::string("中文正文"));
    server.reset();
    call("item_ai", { { "itemId", bare }, { "taskId", "mail.summarize" } });
    auto body = Json::parse(server.requests()[0]["body"].get<std::string>());
    EXPECT_EQ(body["messages"][1]["content"], "中文正文");
    EXPECT_EQ(call("item_ai", { { "itemId", bare }, { "taskId", "feed.translate" } })["skipped"], "same-language");

    auto empty = add_item("t", std::nullopt);
    EXPECT_EQ(refusal("item_ai", { { "itemId", empty }, { "taskId", "feed.summarize" } }),
        "这条内容还没有正文。订阅条目在同步时就带正文；邮件需要先「取回正文」。");
    EXPECT_EQ(
        refusal("item_ai", { { "itemId", 9999 }, { "taskId", "feed.summarize" } }), "找不到这条内容（可能已被删除）");

    // A failed call stores nothing; deleting the item removes its answers.
    server.set_routes({ { "/v1/chat/completions", { { "status", 500 }, { "body", "x" } } } });
    auto fresh = add_item("t", std::string("body"));
    EXPECT_EQ(refusal("item_ai", { { "itemId", fresh }, { "taskId", "feed.summarize" } }),
        "AI 服务返回 500（服务端错误）：x");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM ai_item_result WHERE item_id = {}", fresh)), 0);
    ASSERT_TRUE(raw().execute("DELETE FROM item WHERE id = ?1", item));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM ai_item_result WHERE item_id = {}", item)), 0);
}

TEST_F(Tasks, UsageOnASeededLog)
{
    EXPECT_EQ(call("ai_usage").dump(), R"({"ok30d":0,"failed30d":0,"lastAt":null,"lastError":null,"byTask":[]})");
    auto now = now_ms();
    auto connection = raw();
    auto add = [&](char const* task, int ok, std::optional<std::string> error, std::int64_t at) {
        ASSERT_TRUE(connection.execute("INSERT INTO ai_run_log (task, model, ok, chars, duration_ms, error, "
                                       "created_at) VALUES (?1, 'm', ?2, 1, 1, ?3, ?4)",
            task, std::int64_t(ok), error, at));
    };
    // A call a little more than 30 days old is outside the window. (The window's exact edge moves with the clock
    // between seeding and the call, so it is tested on the summary function below.)
    add("b.task", 1, std::nullopt, now - AI_USAGE_WINDOW_MS - 60'000);
    add("b.task", 1, std::nullopt, now - 50'000);
    add("a.task", 0, std::string("first"), now - 40'000);
    add("a.task", 0, std::string("second"), now - 30'000);
    add("c.task", 0, std::nullopt, now - 20'000);
    add("c.task", 0, std::string("third"), now - 10'000);
    auto usage = call("ai_usage");
    EXPECT_EQ(usage.dump(),
        fmt::format(
            R"({{"ok30d":1,"failed30d":4,"lastAt":{},"lastError":"third","byTask":[["a.task",2],["c.task",2],["b.task",1]]}})",
            now - 10'000));
    add("c.task", 0, std::nullopt, now - 5'000); // a newer failure without text is not reported
    EXPECT_EQ(call("ai_usage")["lastError"], "third");
    add("b.task", 1, std::nullopt, now - 1'000);
    EXPECT_EQ(call("ai_usage")["lastError"], Json(nullptr));

    // The window's edge: exactly 30 days counts, a millisecond more does not, and still sets lastAt when newest.
    ASSERT_TRUE(connection.execute("DELETE FROM ai_run_log"));
    add("edge", 1, std::nullopt, now - AI_USAGE_WINDOW_MS);
    add("edge", 1, std::nullopt, now - AI_USAGE_WINDOW_MS - 1);
    auto summary = *ai_usage_summary(connection, now);
    EXPECT_EQ(summary["ok30d"], 1);
    EXPECT_EQ(summary["lastAt"], now - AI_USAGE_WINDOW_MS);
}

TEST_F(Tasks, ConnectionTest)
{
    EXPECT_EQ(refusal("ai_test"),
        "还没有配置 AI 服务：在「API 地址」和「模型」里填好，直接点「连通性测试」即可，不必先保存。");
    auto saved = save_provider("anthropic", server.url("/v1"), "claude", "sk-saved");
    EXPECT_EQ(call("ai_test"), "[claude] 测试");
    auto request = server.requests().back();
    EXPECT_EQ(header_value(request, "x-api-key"), "sk-saved");
    EXPECT_EQ(Json::parse(request["body"].get<std::string>())["system"], AI_TEST_SYSTEM_PROMPT);

    // A draft: the saved key of `id` goes only to the saved provider's own address.
    struct Case {
        Json arguments;
        std::optional<std::string> key;
    };
    auto other_port = FakeAi {};
    Case const cases[] = {
        { { { "baseUrl", server.url("/v2") }, { "model", "m" } }, std::nullopt },
        { { { "baseUrl", server.url("/v2") }, { "model", "m" }, { "id", saved } }, "Bearer sk-saved" },
        { { { "baseUrl", server.url("/v2") }, { "model", "m" }, { "id", saved }, { "key", " typed " } },
            "Bearer typed" },
        { { { "baseUrl", other_port.url("/v2") }, { "model", "m" }, { "id", saved } }, std::nullopt },
    };
    for (auto const& c : cases) {
        server.reset();
        other_port.reset();
        EXPECT_EQ(call("ai_test", c.arguments), "[m] 测试");
        auto requests = server.requests();
        if (requests.empty())
            requests = other_port.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(header_value(requests[0], "Authorization"), c.key) << c.arguments.dump();
    }
    EXPECT_EQ(refusal("ai_test", { { "kind", "Anthropic" }, { "baseUrl", "https://x" }, { "model", "m" } }),
        "未知的提供方类型：Anthropic");
    EXPECT_EQ(refusal("ai_test", { { "baseUrl", "x" }, { "model", "m" } }), "API 地址必须以 http:// 或 https:// 开头");
    EXPECT_EQ(scalar("SELECT count(*) FROM ai_run_log"), 0);
}

TEST_F(Tasks, ModelLists)
{
    auto saved = save_provider("openai", server.url("/v1"), "m", "sk-list");
    EXPECT_EQ(
        call("ai_list_models", { { "baseUrl", server.url("/v1/") }, { "id", saved } }), Json::array({ "m-a", "m-b" }));
    auto request = server.requests().back();
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/v1/models");
    EXPECT_EQ(header_value(request, "Authorization"), "Bearer sk-list");

    server.reset();
    call("ai_list_models", { { "kind", "anthropic" }, { "baseUrl", server.url("/v1") }, { "key", " typed " } });
    call("ai_list_models", { { "kind", "anthropic" }, { "baseUrl", server.url() } });
    auto requests = server.requests();
    EXPECT_EQ(requests[0]["path"], "/v1/models");
    EXPECT_EQ(header_value(requests[0], "x-api-key"), "typed");
    EXPECT_EQ(header_value(requests[0], "anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[1]["path"], "/v1/models");
    EXPECT_EQ(header_value(requests[1], "x-api-key"), std::nullopt);

    // Another address with the saved provider's id sends no key.
    FakeAi other;
    call("ai_list_models", { { "baseUrl", other.url("/v1") }, { "id", saved } });
    EXPECT_EQ(header_value(other.requests()[0], "Authorization"), std::nullopt);

    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", "   " } }), "先填服务地址：选一个服务商会自动带出来");
    server.set_routes({
        { "/s401/models", { { "status", 401 }, { "body", "" } } },
        { "/s404/models", { { "status", 404 }, { "body", "nope" } } },
        { "/s503/models", { { "status", 503 }, { "body", "down" } } },
        { "/s302/models",
            { { "status", 302 }, { "body", "" }, { "headers", { { "Location", server.url("/v1/models") } } } } },
        { "/html/models", { { "status", 200 }, { "body", "<html>" + std::string(300, 'h') } } },
        { "/deep/models", { { "status", 200 }, { "body", deeply_nested_json() } } },
    });
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/s401") } }),
        "密钥无效（401）。重新复制一次 API Key：注意不要带空格、不要漏掉末尾字符。\n（服务商没有返回内容）");
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/s404") } }),
        fmt::format("地址不对（404）：{} 这个接口不存在。检查地址是不是多了或少了 /v1。\n服务商原话：nope",
            server.url("/s404/models")));
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/s503") } }),
        "服务商自己出错了（503），不是你的配置问题，过一会儿再试。\n服务商原话：down");
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/s302") } }),
        fmt::format("拉取模型列表失败（302）：{}\n（服务商没有返回内容）", server.url("/s302/models")));
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/html") } }),
        "服务商返回的不是 JSON，地址可能指到了网页而不是接口。\n服务商原话：<html>" + std::string(194, 'h'));
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", server.url("/deep") } }),
        "服务商返回的不是 JSON，地址可能指到了网页而不是接口。\n服务商原话：{\"a\":" + std::string(195, '['));
    auto port = closed_port();
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", fmt::format("http://127.0.0.1:{}", port) } }),
        fmt::format("连接不上 http://127.0.0.1:{}/models，请检查网络、地址与代理设置", port));
    EXPECT_EQ(refusal("ai_list_models", { { "baseUrl", "http://remote.test/v1" }, { "key", "sk" } })
                  .rfind("不能把 API 密钥用明文 http://", 0),
        0u);

    struct Case {
        char const* body;
        std::vector<std::string> names;
    };
    Case const cases[] = {
        { R"({"data":[{"id":"b"},{"id":"a"},{"name":"c"},"a",7]})", { "a", "b", "c" } },
        { R"({"data":[{"id":42,"name":"x"}]})", { "x" } },
        { R"({"models":[{"name":"models/gemini-pro"},{"name":" models/gemini-flash "}],"data":["z"]})",
            { "gemini-flash", "gemini-pro", "z" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(*parse_model_list(c.body), c.names) << c.body;
    for (auto body : { R"({"data":[{"id":"  "}]})", R"(["a"])", R"({"data":[]})" })
        EXPECT_EQ(parse_model_list(body).error(),
            fmt::format("接口通了，但一个模型都没列出来。\n{}", provider_body_excerpt(body)));
    EXPECT_EQ(model_list_url("https://h/v1", true), "https://h/v1/models");
    EXPECT_EQ(model_list_url("https://h", true), "https://h/v1/models");
    EXPECT_EQ(model_list_url("https://generativelanguage.googleapis.com/v1beta/openai", false),
        "https://generativelanguage.googleapis.com/v1beta/models");
    auto gemini = model_list_request("u", false, "k", "https://generativelanguage.googleapis.com/v1beta");
    EXPECT_TRUE(gemini.has_header("x-goog-api-key"));
    EXPECT_FALSE(gemini.has_header("Authorization"));
}
