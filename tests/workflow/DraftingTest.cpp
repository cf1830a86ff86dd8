/*
 * Runs the flow_ai_draft command against a fake chat service and checks what the user, the model,
 * the progress events and the run log get to see. The Drafting fixture saves a provider that
 * points to the fake, scripts its answers, and collects events for later comparison. One request
 * is made, then at most one repair request if the reply is unreadable or misses something the
 * goal's keywords ask for; failures of the call itself are not repaired. The first tests cover the
 * prompt texts, the keyword check and the progress sink without any service. Tests that need a
 * provider must call use_provider first and answers() after it.
 */
#include "workflow/Drafting.h"
#include "ai/AiFixture.h"
#include "ai/Chat.h"
#include "ai/Tasks.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "storage/MailState.h"
#include "workflow/Commands.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>

using namespace Quill;
using namespace Quill::Testing;

namespace {

void register_for_drafts(CommandRegistry& registry)
{
    // A short whole-request time-out, so that a model that does not answer is given up on quickly.
    register_workflow_commands(registry, { .clock = {}, .pause = {}, .folder = {}, .ai_clients = [] {
                                              auto config = ai_http_client_config();
                                              // The slow case answers after 4000 ms, well beyond
                                              // this limit, so it ends as a time-out and not as a
                                              // late success.
                                              config.timeout = std::chrono::milliseconds(1500);
                                              return ai_http_clients_with(config);
                                          } });
}

// Expected word for word in two places: as a reason in the repair request to the model and in the
// final error shown to the user.
constexpr char const* NOTE_REASON = "用户要的是写进「今日」工作台的便签，最后一步必须用 note.write 而不是 "
                                    "file.write——写进文件不会出现在今日工作台，用户会看到「运行成功」而便签是空的。";
// The counterpart for goals that ask for a picture; when both apply, it comes after NOTE_REASON.
constexpr char const* IMAGE_REASON = "用户要的是真的出一张图，必须有 image.generate 这一步——只写提示词文本不算出图，"
                                     "用户会以为图在某个文件夹里，其实一张都没有。";

// The nested braces become a JSON object because each inner pair starts with a string.
Json step(char const* kind, Json config = Json::object())
{
    return { { "kind", kind }, { "config", std::move(config) } };
}

// A readable draft with these steps, no trigger and a daily schedule.
std::string draft_text(Json steps)
{
    return Json {
        { "name", "整理待办" }, { "description", "每天 8:30 整理待办存成文件" },
        { "schedule", { { "type", "daily" }, { "hour", 8 }, { "minute", 30 } } },
        { "trigger", { { "type", "schedule" } } }, { "steps", std::move(steps) }
    }.dump();
}

// Readable, but with neither note.write nor image.generate. Goals without keywords therefore
// succeed with it, and goals that ask for a note or a picture lead to a repair. Its first step
// avoids {{prev}}, which would be empty there and cause a warning.
std::string const FILE_DRAFT = draft_text(Json::array({ step("template.render", { { "template", "# {{date}}" } }),
    step("file.write", { { "path", "待办/{{date}}.md" }, { "content", "{{prev}}" } }) }));

// One answer of the fake in the OpenAI shape.
Json model_says(std::string const& text, int delay_ms = 0)
{
    // The draft text sits as a string inside the service's own JSON, and that body is dumped to a
    // string again, so the code under test has to unpack two layers.
    Json reply { { "choices",
        Json::array({ { { "index", 0 }, { "message", { { "role", "assistant" }, { "content", text } } } } }) } };
    return { { "status", 200 }, { "body", reply.dump() }, { "headers", { { "Content-Type", "application/json" } } },
        { "delay_ms", delay_ms } };
}

// Keeps the events of a whole test in one growing list, so tests either compare the full history
// or remember its size beforehand.
class Drafting : public AiFixture {
protected:
    Drafting()
        : AiFixture({ register_ai_commands, register_for_drafts })
    {
    }
    void SetUp() override
    {
        AiFixture::SetUp();
        // The sink and the readers below share the same lock, so a report delivered from another
        // thread cannot collide with a read of the list.
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(m_events_lock);
            EXPECT_EQ(event, "flow:ai");
            m_events.push_back(payload);
        });
    }

    // An empty base_url selects the fake. The reset comes last, so that a test starts counting
    // requests from zero; replies are set afterwards with answers().
    void use_provider(std::optional<std::string> key, std::string base_url = "")
    {
        auto const id = save_provider("openai", base_url.empty() ? fake.url("/v1") : base_url, "m-1", key, "本地");
        call("ai_provider_activate", { { "id", id } });
        fake.reset();
    }
    // A list with a single reply serves repeated requests too: the keyword test relies on this
    // when it gives one answer and expects two calls.
    void answers(Json list) { fake.set_routes({ { "/v1/chat/completions", std::move(list) } }); }

    // The reports as "stage attempt" ("done attempt steps/warnings" for done).
    std::vector<std::string> reports()
    {
        // The list is turned into text under the lock. A finished draft with two steps and no
        // warnings after the first attempt reads "done 1 2/0".
        std::lock_guard guard(m_events_lock);
        std::vector<std::string> shown;
        for (auto const& event : m_events) {
            auto text = fmt::format("{} {}", event["stage"].get<std::string>(), event["attempt"].get<int>());
            if (event["stage"] == "done")
                text += fmt::format(" {}/{}", event["steps"].get<int>(), event["warnings"].get<int>());
            shown.push_back(std::move(text));
        }
        return shown;
    }
    // Returns a JSON null when nothing was reported, so a comparison fails cleanly instead of
    // reading from an empty list.
    Json first_event()
    {
        std::lock_guard guard(m_events_lock);
        return m_events.empty() ? Json() : m_events.front();
    }

    // The system prompt and the user message of each request the fake received.
    std::vector<std::pair<std::string, std::string>> sent()
    {
        std::vector<std::pair<std::string, std::string>> messages;
        for (auto const& request : fake.requests()) {
            auto body = Json::parse(request["body"].get<std::string>());
            // A role that does not occur leaves its half of the pair empty, which a comparison
            // with the expected text then reveals.
            std::pair<std::string, std::string> pair;
            for (auto const& message : body["messages"]) {
                if (message["role"] == "system")
                    pair.first = message["content"].get<std::string>();
                if (message["role"] == "user")
                    pair.second = message["content"].get<std::string>();
            }
            messages.push_back(std::move(pair));
        }
        return messages;
    }

    // One row of ai_run_log; `error` is optional because the column may be null.
    struct LogRow {
        std::string task;
        std::string model;
        std::int64_t ok;
        std::int64_t chars;
        std::optional<std::string> error;
    };
    std::vector<LogRow> log_rows()
    {
        std::vector<LogRow> rows;
        auto connection = raw();
        // Ordering by id gives the rows in the order they were added. The columns are read by
        // position below, so the SELECT list and the indices 0 to 4 must change together.
        auto statement = *connection.prepare("SELECT task, model, ok, chars, error FROM ai_run_log ORDER BY id");
        while (*statement.step())
            rows.push_back({ *statement.column_text(0), *statement.column_text(1), *statement.column_int64(2),
                *statement.column_int64(3), *statement.column_optional_text(4) });
        return rows;
    }

    FakeAi fake;

private:
    std::mutex m_events_lock;
    std::vector<Json> m_events;
};

using Reports = std::vector<std::string>;

} // namespace

// Pins the fixed prompt by its measures instead of a full copy.
TEST(DraftingPrompt, TheFixedTextAndTheUserMessages)
{
    auto const prompt = flow_draft_system_prompt();
    // The last line has no line break after it, hence the added one. The size below is in bytes,
    // not characters. A changed prompt needs new numbers here and again in the repair test.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n') + 1, 152);
    EXPECT_EQ(prompt.size(), 8460u);
    EXPECT_TRUE(prompt.ends_with("EXAMPLE_NOTE>>>"));
    EXPECT_EQ(flow_draft_first_message("每天整理"),
        "每天整理\n\n（要求：只输出一个 JSON 对象；用户说「便签」时最后一步必须用 note.write，说「出图 / "
        "生图」时步骤里必须有 "
        "image.generate。）");
    // Reasons stand on lines of their own and end at a blank line; the repair test further down
    // depends on that layout to cut the reason out. The goal is repeated at the end, as the
    // request does not carry the earlier conversation.
    EXPECT_EQ(flow_draft_repair_message("每天整理", { "甲", "乙" }),
        "你上一次给的草稿不能用，原因：\n甲\n乙\n\n请按上面的原因修正，重新输出**完整**的 "
        "JSON（格式与要求同前面，不要只给改动"
        "的那一步，不要解释你改了什么）。\n\n用户的需求：\n每天整理");
}

TEST(DraftingPrompt, GoalKeywordsInTableOrderAtAnyPosition)
{
    // Builds a draft from kinds alone, as the keyword check is exercised here without reading a
    // reply.
    auto with_kinds = [](std::vector<std::string> kinds) {
        FlowDraft draft;
        for (auto& kind : kinds)
            draft.steps.push_back({ .kind = std::move(kind), .label = "x" });
        return draft;
    };
    using Reasons = std::vector<std::string>;
    // The goal names the poster before the note, yet the note's reason comes first, so the order
    // is that of the keyword table and not of the goal.
    EXPECT_EQ(unmet_goal_keywords("做一张海报，再贴到便签", with_kinds({ "file.write" })),
        (Reasons { NOTE_REASON, IMAGE_REASON }));
    // The prompt asks for note.write as the last step, but the check accepts it anywhere in the
    // draft.
    EXPECT_EQ(unmet_goal_keywords("写便签", with_kinds({ "note.write", "file.write" })), Reasons {});
    EXPECT_EQ(unmet_goal_keywords("给商品配图", with_kinds({ "note.write" })), Reasons { IMAGE_REASON });
    EXPECT_EQ(unmet_goal_keywords("每天整理待办", with_kinds({ "llm.complete" })), Reasons {});
}

// Reports go to the installed sink until it is cleared; the second report after that must vanish
// without an error.
TEST(DraftingPrompt, ProgressSinkDeliversUntilCleared)
{
    std::vector<FlowDraftProgress> seen;
    install_flow_draft_sink([&](FlowDraftProgress const& progress) { seen.push_back(progress); });
    report_flow_draft_progress({ .attempt = 2, .steps = 3, .warnings = 1, .stage = FlowDraftStage::Done });
    clear_flow_draft_sink();
    report_flow_draft_progress({ .attempt = 1, .steps = 0, .warnings = 0, .stage = FlowDraftStage::Failed });
    ASSERT_EQ(seen.size(), 1u);
    // The stage is written as a lower-case word and comes first, although it is the last member
    // set above.
    EXPECT_EQ(Json(seen[0]).dump(), R"({"stage":"done","attempt":2,"steps":3,"warnings":1})");
}

TEST_F(Drafting, RefusedBeforeAnyCall)
{
    // No provider is saved yet, and still the blank goal is what gets reported, so the goal is
    // checked first. The ideographic space U+3000 counts as blank.
    auto const before_provider = refusal("flow_ai_draft", { { "goal", " \t\u3000\n" } });
    EXPECT_EQ(before_provider, "先说一句你想自动做什么，比如「每天把待办整理成一份文件」。");
    EXPECT_EQ(reports(), Reports { "failed 1" });

    // Nothing was requested here either, so the history gains only a failure. The parentheses
    // around the list keep the macro from splitting its arguments at the commas.
    auto const no_service = refusal("flow_ai_draft", { { "goal", "每天整理待办" } });
    EXPECT_TRUE(no_service.starts_with("还没有保存 AI 服务配置。")) << no_service;
    EXPECT_EQ(reports(), (Reports { "failed 1", "failed 1" }));

    // For this address a key is required. The request stage is reported before the missing key is
    // noticed, which is why "request 1" appears although the log stays empty.
    use_provider(std::nullopt, "https://ai.example.invalid/v1");
    EXPECT_EQ(refusal("flow_ai_draft", { { "goal", "每天整理待办" } }), AI_NO_KEY_TEXT);
    EXPECT_EQ(reports(), (Reports { "failed 1", "failed 1", "request 1", "failed 1" }));
    EXPECT_TRUE(log_rows().empty());
}

TEST_F(Drafting, ALocalServiceWithoutKeyIsCalledWithoutOne)
{
    // Same missing key as in the test above, but the address is now that of the local fake, and
    // the call goes through.
    use_provider(std::nullopt);
    answers(Json::array({ model_says(FILE_DRAFT) }));
    auto const draft = call("flow_ai_draft", { { "goal", "  每天 8:30 把待办整理成文件  " } });
    EXPECT_EQ(draft["model"], "m-1");
    EXPECT_EQ(draft["steps"].size(), 2u);
    std::vector<std::string> keys;
    for (auto it = draft.begin(); it != draft.end(); ++it)
        keys.push_back(it.key());
    // Compares key order as well as presence, and shows that `model` is filled in by the command.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "name", "description", "steps", "schedule", "trigger", "warnings", "model" }));
    // The number of warnings is taken from the answer itself, so the test ties the event to the
    // draft without fixing a count.
    EXPECT_EQ(reports(),
        (Reports { "request 1", "parse 1", "check 1", fmt::format("done 1 2/{}", draft["warnings"].size()) }));
    EXPECT_EQ(first_event().dump(), R"({"stage":"request","attempt":1,"steps":0,"warnings":0})");

    auto const requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A header is a pair of name and value; the missing key must not lead to an empty
    // Authorization header.
    for (auto const& header : requests[0]["headers"])
        EXPECT_NE(header[0].get<std::string>(), "Authorization");
    auto const messages = sent();
    EXPECT_EQ(messages[0].first, flow_draft_system_prompt());
    // The blanks around the goal are gone before the message is composed.
    EXPECT_EQ(messages[0].second, flow_draft_first_message("每天 8:30 把待办整理成文件"));
    auto const rows = log_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].task, "workflow.build");
    EXPECT_EQ(rows[0].model, "m-1");
    EXPECT_EQ(rows[0].ok, 1);
    // The log counts characters of the user message alone, without the system prompt, and not
    // bytes.
    EXPECT_EQ(rows[0].chars, static_cast<std::int64_t>(scalar_count(messages[0].second)));
}

// When the call itself fails there is no draft to correct, so the error is passed on after one
// attempt.
TEST_F(Drafting, ClientFailuresAreNeverRepaired)
{
    struct Case {
        char const* name;
        Json answer;
        bool refused_connection;
    };
    // Covers a page that is not an API answer despite status 200, a refused key, a time-out, and a
    // port where nothing listens.
    Case const cases[] = {
        { "HTML with 200",
            { { "status", 200 }, { "body", "<html><body>登录门户</body></html>" },
                { "headers", { { "Content-Type", "text/html" } } } },
            false },
        { "401", { { "status", 401 }, { "body", R"({"error":{"message":"invalid api key"}})" } }, false },
        { "slow", model_says(FILE_DRAFT, 4000), false },
        { "refused connection", Json::object(), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        // The cases share one database, so the log is emptied to let the single-row check below
        // hold for each of them.
        raw().execute("DELETE FROM ai_run_log").value();
        use_provider(std::string("sk-test"),
            c.refused_connection ? fmt::format("http://127.0.0.1:{}/v1", closed_port()) : fake.url("/v1"));
        answers(Json::array({ c.answer }));
        // Events are not cleared between cases; remembering the count lets the test compare only
        // those of the current one.
        auto const before = reports().size();
        auto const text = refusal("flow_ai_draft", { { "goal", "每天整理待办" } });
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(text.starts_with("自动回修")) << text;
        auto const all = reports();
        EXPECT_EQ(Reports(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (Reports { "request 1", "failed 1" }));
        // At most one and not exactly one, because the refused connection does not reach the fake
        // at all.
        EXPECT_LE(fake.requests().size(), 1u);
        auto const rows = log_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].ok, 0);
        // The log keeps the same text the user sees, cut to 400 characters.
        EXPECT_EQ(rows[0].error, std::optional<std::string>(std::string(first_scalars(text, 400))));
    }
}

TEST_F(Drafting, AnUnreadableFirstReplyIsRepairedOnce)
{
    use_provider(std::string("sk-test"));
    // The first reply has a matching pair of outer braces but broken JSON between them, so it
    // fails in parsing; the second is sound.
    answers(Json::array({ model_says("好的，草稿如下：{\"name\": \"整理\", \"steps\": [}"), model_says(FILE_DRAFT) }));
    auto const draft = call("flow_ai_draft", { { "goal", "每天整理待办" } });
    auto const warnings = draft["warnings"];
    ASSERT_FALSE(warnings.empty());
    // The note about the repair is appended after the draft's own warnings, so it is the last one.
    auto const last = warnings.back().get<std::string>();
    EXPECT_TRUE(last.starts_with("第 1 版草稿不能用（")) << last;
    EXPECT_TRUE(last.ends_with("），已自动让 AI 改了一次。")) << last;
    // There is no "check 1", since an unreadable reply has no draft to check, and "repair 2" takes
    // the place of a second "request".
    EXPECT_EQ(reports(),
        (Reports {
            "request 1", "parse 1", "repair 2", "parse 2", "check 2", fmt::format("done 2 2/{}", warnings.size()) }));

    auto const messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    // The same fixed prompt both times; the second message carries the first problem, which the warning names.
    for (auto const& [system_prompt, user] : messages) {
        EXPECT_EQ(std::count(system_prompt.begin(), system_prompt.end(), '\n') + 1, 152);
        EXPECT_EQ(system_prompt.size(), 8460u);
    }
    std::string const prefix = "你上一次给的草稿不能用，原因：\n";
    ASSERT_TRUE(messages[1].second.starts_with(prefix));
    // The reason lies between the fixed prefix and the first blank line. The length passed to
    // substr is the position of that blank line less the length of the prefix.
    auto const problem = messages[1].second.substr(prefix.size(), messages[1].second.find("\n\n") - prefix.size());
    EXPECT_FALSE(problem.empty());
    EXPECT_NE(last.find(problem), std::string::npos);
    // Both calls are logged, including the one whose reply could not be used.
    EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(Drafting, TwoUnusableRepliesFailWithBothProblems)
{
    use_provider(std::string("sk-test"));
    // Prose, then an object that asks for a step kind that does not exist.
    answers(Json::array({ model_says("抱歉，我无法完成。"),
        model_says(draft_text(Json::array({ step("shell.exec", { { "command", "rm -rf ~" } }) }))) }));
    auto const text = refusal("flow_ai_draft", { { "goal", "每天整理待办" } });
    // The expected parts come from read_flow_draft itself, so this test fixes how the two problems
    // are combined and not their wording.
    auto const second = read_flow_draft(draft_text(Json::array({ step("shell.exec", { { "command", "rm -rf ~" } }) })));
    auto const first = read_flow_draft("抱歉，我无法完成。");
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    // The problem of the second draft is named first, as the current one; the first problem
    // follows as what the model had been told.
    EXPECT_EQ(text,
        fmt::format(
            "AI "
            "给的草稿不能用（{}）。自动让它改了一次还是不行（改的时候被告知：{}）。可以把需求说得更具体一点再试，或者手"
            "动搭这条流程。",
            second.error(), first.error()));
    // The second failure ends the command; there is no third request.
    EXPECT_EQ(reports(), (Reports { "request 1", "parse 1", "repair 2", "parse 2", "failed 2" }));
    EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(Drafting, GoalKeywordsAskForOneRepair)
{
    use_provider(std::string("sk-test"));
    struct Case {
        char const* name;
        char const* goal;
        Json answers;
        // Holds the reasons joined by line breaks, which gives the same repair text as passing
        // them one by one.
        std::string message_reasons; // of the repair request; empty when none is made
        std::string failure; // empty when the draft succeeds
    };
    auto const failing = Json { { "status", 500 }, { "body", "upstream exploded" } };
    // The note step comes before another step, which is enough for the goal to count as met.
    auto const note_last_but_one
        = draft_text(Json::array({ step("note.write", { { "content", "{{prev}}" } }), step("text.trim") }));
    // In the first two rows the single answer is used for both requests, so the repair brings back
    // the same draft and the command gives up. In the third row the repair request itself gets a
    // 500.
    Case const cases[] = {
        { "note missing twice", "每天写一句话到便签", Json::array({ model_says(FILE_DRAFT) }), NOTE_REASON,
            fmt::format(
                "这条流程没有做到你要的事：{} 重新生成一次试试，或者手动把最后一步换成 note.write / image.generate。",
                NOTE_REASON) },
        { "both keywords", "做一张海报贴到便签", Json::array({ model_says(FILE_DRAFT) }),
            fmt::format("{}\n{}", NOTE_REASON, IMAGE_REASON),
            fmt::format("这条流程没有做到你要的事：{} {} 重新生成一次试试，或者手动把最后一步换成 note.write / "
                        "image.generate。",
                NOTE_REASON, IMAGE_REASON) },
        { "call fails while repairing", "每天写一句话到便签", Json::array({ model_says(FILE_DRAFT), failing }),
            NOTE_REASON, "" },
        { "note.write not last still meets", "每天写一句话到便签", Json::array({ model_says(note_last_but_one) }), "",
            "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        answers(c.answers);
        // Uses the bridge directly because some rows succeed and others are refused.
        auto const answer = bridge.call("flow_ai_draft", { { "goal", c.goal } });
        auto const messages = sent();
        if (c.message_reasons.empty()) {
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_TRUE(answer) << answer.error();
            continue;
        }
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].second, flow_draft_repair_message(c.goal, { c.message_reasons }));
        ASSERT_FALSE(answer);
        if (!c.failure.empty()) {
            EXPECT_EQ(answer.error(), c.failure);
        } else {
            // When the repair call fails, the error names that failure and still tells what was
            // wrong with the earlier draft.
            EXPECT_TRUE(answer.error().starts_with("自动回修时调用模型失败（")) << answer.error();
            EXPECT_TRUE(answer.error().ends_with(fmt::format("）。上一版草稿的问题：{}", NOTE_REASON)))
                << answer.error();
        }
    }
}

TEST_F(Drafting, ALongGoalIsCutAndTheLogCountsWhatWasSent)
{
    use_provider(std::string("sk-test"));
    answers(Json::array({ model_says(FILE_DRAFT) }));
    std::string goal;
    // Two alternating characters of three bytes each make 3000 characters, above the limit of 2800
    // even before the fixed ending is added.
    for (int i = 0; i < 3000; ++i)
        goal += i % 2 ? "理" : "整";
    call("flow_ai_draft", { { "goal", goal } });
    auto const messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    auto const& user = messages[0].second;
    // The cut applies to the composed message and not to the goal, so with a goal this long the
    // fixed requirement at the end is lost too.
    EXPECT_EQ(user, ai_truncate_input(flow_draft_first_message(goal), 2800));
    EXPECT_TRUE(user.ends_with(fmt::format(
        "[内容过长，已截断：原文 {} 字，这里只送了前 2800 字]", scalar_count(flow_draft_first_message(goal)))))
        << user.substr(user.size() - 200);
    auto const rows = log_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The logged count includes the notice about the cut, as that was sent as well.
    EXPECT_EQ(rows[0].chars, static_cast<std::int64_t>(scalar_count(user)));
}

TEST_F(Drafting, NoDatabaseAndTheSinkAfterwards)
{
    use_provider(std::string("sk-test"));
    answers(Json::array({ model_says(FILE_DRAFT) }));
    call("flow_ai_draft", { { "goal", "每天整理待办" } });
    auto const count = reports().size();
    // The command empties the slot when it ends: later reports (the assistant's, say) go nowhere.
    report_flow_draft_progress({ .attempt = 1, .steps = 0, .warnings = 0, .stage = FlowDraftStage::Failed });
    EXPECT_EQ(reports().size(), count);

    // Without a database the command is refused before it reports anything, unlike a blank goal,
    // which does produce "failed 1".
    app.state<MailState>()->set_db(nullptr);
    EXPECT_EQ(refusal("flow_ai_draft", { { "goal", "每天整理待办" } }), "数据库尚未初始化");
    EXPECT_EQ(reports().size(), count);
}
