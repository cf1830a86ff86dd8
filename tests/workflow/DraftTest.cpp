/*
 * Checks how a model's reply is turned into a workflow draft, and how relative file paths are
 * accepted or refused. The helpers wrap steps in an otherwise valid reply and pass it to
 * read_flow_draft; read() expects a draft back and problem() expects an error text. The tests go
 * from finding the JSON object, through name and steps, to schedule, trigger and warnings, with
 * tables that compare whole messages. A fault in the name or a step ends the reading with an
 * error, while a bad schedule or trigger only leaves a warning. The file ends with
 * check_relative_path and its use on file.write steps.
 */
#include "workflow/Draft.h"
#include "workflow/Paths.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

// This joined list ends the messages for both unknown kinds and known kinds that cannot run yet.
// Order and separators are compared too, so a kind that becomes runnable has to be added here at
// the same place.
std::string const IMPLEMENTED = "template.render / text.replace / text.cut / text.firstLine / text.trim / text.case / "
                                "text.split / json.pick / json.set / json.format / llm.complete / llm.summarize / "
                                "llm.translate / llm.extract / copy.title / copy.sellingPoints / copy.platform / "
                                "copy.polish / image.generate / note.write / file.write / file.append / file.read";

// Expected when neither a schedule nor a trigger was kept. It comes last, after the warning that
// says why a given one was dropped.
std::string const NO_TRIGGER = "没有识别出触发方式，这条流程建好后需要你手动运行或自己选一个触发方式。";
// A schedule the reader accepts. Because reply_with puts it into its replies, tests about steps
// get no NO_TRIGGER warning mixed into the lists they compare.
Json const DAILY = Json { { "type", "daily" }, { "hour", 8 }, { "minute", 30 } };

// A reply holding one workflow whose other parts are sound; `extra` members are added or replace those.
std::string reply_with(Json steps, Json extra = Json::object())
{
    // The schedule is there by default and the trigger is not, so a test that needs a trigger must
    // pass it in `extra`.
    Json object { { "name", "整理待办" }, { "description", "每天整理" }, { "steps", std::move(steps) },
        { "schedule", DAILY } };
    // Assigning by key replaces an existing member instead of adding a second one: an extra {
    // "name", 5 } turns the sound name into a number and leaves the rest readable.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object[it.key()] = it.value();
    return object.dump();
}

std::string reply_with_step(Json step, Json extra = Json::object())
{
    // The array is built explicitly, so `steps` is a list even for one step; a bare object there
    // is refused, as the step count test shows.
    return reply_with(Json::array({ std::move(step) }), std::move(extra));
}

// A refused reply is recorded as a non-fatal failure and an empty draft comes back, so the test
// goes on. Callers that index `steps` must therefore assert its size first.
FlowDraft read(std::string const& reply)
{
    auto draft = read_flow_draft(reply);
    EXPECT_TRUE(draft) << reply << "\n" << (draft ? "" : draft.error());
    return draft ? *draft : FlowDraft {};
}

// The counterpart of read(): an accepted reply is the failure here. The empty string returned then
// matches none of the expected messages, so the caller's comparison fails as well.
std::string problem(std::string const& reply)
{
    auto draft = read_flow_draft(reply);
    if (draft) {
        ADD_FAILURE() << "accepted: " << reply;
        return {};
    }
    return draft.error();
}

Json trim_step()
{
    // The smallest step that reads without complaint: text.trim has no required parameter, so
    // `config` can be left out.
    return Json { { "kind", "text.trim" } };
}

} // namespace

TEST(FlowDraftReading, FindsTheObjectInTheReply)
{
    auto const object = reply_with_step(trim_step());
    // The object has to be found inside a fence with a language tag, in a fence closed without a
    // line break, between sentences of prose, and bare.
    for (auto const& reply : {
             "```json\n" + object + "\n```",
             "```\n" + object + "```",
             "  好的，草稿如下：\n" + object + "\n希望有用。 ",
             object,
         }) {
        auto draft = read(reply);
        EXPECT_EQ(draft.name, "整理待办") << reply;
        EXPECT_EQ(draft.steps.size(), 1u);
    }

    struct Case {
        std::string reply;
        std::string message;
    };
    // The message depends on which braces occur and in what order. "{" alone counts as cut off,
    // while "}{" has both braces but no closing one after the opening one. Without an opening
    // brace the reply holds no JSON, whether it is empty, prose or a lone fence.
    Case const cases[] = {
        { "}{", "AI 返回的内容里没有完整的 JSON 对象。再试一次吧。" },
        { "抱歉，我做不到。", "AI 没有返回 JSON。可以补一句「只输出 JSON」再试一次。" },
        { "", "AI 没有返回 JSON。可以补一句「只输出 JSON」再试一次。" },
        { "{", "AI 返回的 JSON 不完整（缺少右花括号）。再试一次吧。" },
        { "```", "AI 没有返回 JSON。可以补一句「只输出 JSON」再试一次。" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(problem(c.reply), c.message) << c.reply;

    // The prose on both sides is gone from the quoted beginning, so the excerpt is taken from the
    // extracted object and not from the raw reply.
    auto const invalid = problem("说明 {\"name\": 不对} 结束");
    EXPECT_TRUE(invalid.starts_with("AI 返回的不是合法 JSON（")) << invalid;
    EXPECT_TRUE(invalid.ends_with("）。可以补充一句要求再试。它的输出开头是：{\"name\": 不对}")) << invalid;
    // The unquoted x's make the JSON invalid. The excerpt stops after 120 characters: 9 for the
    // opening `{"name": ` and 111 x's.
    std::string const long_text = "{\"name\": " + std::string(200, 'x') + "}";
    EXPECT_TRUE(problem(long_text).ends_with("它的输出开头是：" + long_text.substr(0, 120)));
}

TEST(FlowDraftReading, NameDescriptionAndStepCount)
{
    // A name of the wrong type gets the same answer as a blank one, and blank includes the
    // ideographic space U+3000.
    EXPECT_EQ(problem(reply_with_step(trim_step(), { { "name", 5 } })),
        "AI 没给这条工作流起名字。可以在需求里写一句「叫它 XX」再试。");
    EXPECT_EQ(problem(reply_with_step(trim_step(), { { "name", " \u3000 " } })),
        "AI 没给这条工作流起名字。可以在需求里写一句「叫它 XX」再试。");

    // Each 名 takes three bytes in UTF-8, which lets the test tell a limit in characters from one
    // in bytes: 80 characters are 240 of the 300 bytes. The two leading spaces must go before
    // counting, or only 78 would remain.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "名";
    auto draft = read(reply_with_step(trim_step(), { { "name", "  " + hundred }, { "description", 7 } }));
    EXPECT_EQ(draft.name, hundred.substr(0, 80 * 3));
    // Unlike the name, a description of the wrong type is no error; it just becomes empty.
    EXPECT_EQ(draft.description, "");
    EXPECT_EQ(read(reply_with_step(trim_step(), { { "description", " " + std::string(250, 'd') } })).description,
        std::string(200, 'd'));

    // Six steps is the largest accepted count; the seven below are refused as a whole, not cut
    // down to six.
    EXPECT_EQ(
        read(reply_with(Json::array({ trim_step(), trim_step(), trim_step(), trim_step(), trim_step(), trim_step() })))
            .steps.size(),
        6u);
    EXPECT_EQ(problem(reply_with(Json::array(
                  { trim_step(), trim_step(), trim_step(), trim_step(), trim_step(), trim_step(), trim_step() }))),
        "AI 给了 7 步，超过一次能审阅的 6 步。可以让它「只给最重要的几步」再试。");
    // An empty list has its own message. An object in place of the list is treated like a missing
    // `steps` key.
    EXPECT_EQ(problem(reply_with(Json::array())), "AI 返回的草稿里一步都没有。再试一次吧。");
    EXPECT_EQ(problem(reply_with(Json { { "a", trim_step() } })), "AI 返回的草稿里没有步骤列表（steps）。再试一次吧。");
    EXPECT_EQ(problem(R"({"name":"n"})"), "AI 返回的草稿里没有步骤列表（steps）。再试一次吧。");
}

// Each row is one faulty step placed first in the reply, so the messages speak of step 1.
TEST(FlowDraftReading, StepProblems)
{
    struct Case {
        Json step;
        std::string message;
    };
    // A config that is not an object counts as empty, so the required parameters are listed
    // together as missing. Once one of them is present, the complaint is about the single empty
    // one: { "index": 1 } reports only `sep`. A boolean counts as empty too. The number 12 as a
    // path gets past that check but yields no path text, hence the message about an empty path.
    Case const cases[] = {
        { "text.trim", "第 1 步不是一个对象，无法识别。" },
        { Json::object(), "第 1 步没写类型（kind）。" },
        { { { "kind", "  " } }, "第 1 步没写类型（kind）。" },
        { { { "kind", 3 } }, "第 1 步没写类型（kind）。" },
        { { { "kind", "Text.Trim" } }, "第 1 步的类型 `Text.Trim` 不认识。目前只能跑：" + IMPLEMENTED + "。" },
        { { { "kind", " notify " } }, "第 1 步用了「notify」，这一版还跑不了它。目前只能跑：" + IMPLEMENTED + "。" },
        { { { "kind", "connector.call" } },
            "第 1 步用了「connector.call」，这一版还跑不了它。目前只能跑：" + IMPLEMENTED + "。" },
        { { { "kind", "text.split" } }, "第 1 步缺少参数「sep」「index」。" },
        { { { "kind", "text.split" }, { "config", "sep=," } }, "第 1 步缺少参数「sep」「index」。" },
        { { { "kind", "text.cut" }, { "config", { { "max", "" } } } }, "第 1 步的「max」是空的。可以让 AI 补上再试。" },
        { { { "kind", "text.split" }, { "config", { { "sep", "," }, { "index", true } } } },
            "第 1 步的「index」是空的。可以让 AI 补上再试。" },
        { { { "kind", "text.split" }, { "config", { { "index", 1 } } } },
            "第 1 步的「sep」是空的。可以让 AI 补上再试。" },
        { { { "kind", "file.write" }, { "config", { { "path", "/etc/x" }, { "content", "c" } } } },
            "第 1 步的文件路径不能用：文件路径必须是相对路径（相对于工作流目录），不能是 `/etc/x`。" },
        { { { "kind", "file.write" }, { "config", { { "path", 12 }, { "content", "c" } } } },
            "第 1 步的文件路径不能用：文件路径不能为空。" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(problem(reply_with_step(c.step)), c.message) << c.step.dump();

    // The step number counts from 1, and a problem in any step ends the reading.
    EXPECT_EQ(problem(reply_with(Json::array({ trim_step(), Json { { "kind", "nope" } } }))),
        "第 2 步的类型 `nope` 不认识。目前只能跑：" + IMPLEMENTED + "。");
}

// Flaws that can be put right without asking are corrected silently, which the empty warnings list
// at the end confirms.
TEST(FlowDraftReading, StepRepairs)
{
    // Each step carries its own flaws: a padded kind with a numeric config and a blank label, a
    // label of 50 characters, unsorted keys, and padded values in required and optional
    // parameters.
    auto draft = read(reply_with(Json::array({
        Json { { "kind", " text.trim " }, { "config", 5 }, { "label", "  " } },
        Json { { "kind", "text.cut" }, { "config", { { "max", 200 } } }, { "label", std::string(50, 'L') } },
        Json { { "kind", "image.generate" },
            { "config", { { "size", "1024" }, { "prompt", "p" }, { "product", "q" }, { "shot", "s" } } } },
        Json { { "kind", "note.write" },
            { "config", { { "content", "  正文  " }, { "title", "  今日  " }, { "slot", "  " } } } },
        Json { { "kind", "text.replace" }, { "config", { { "find", " a " }, { "replace", " b " } } } },
    })));
    // Fatal on purpose, since the lines below index five steps.
    ASSERT_EQ(draft.steps.size(), 5u);
    EXPECT_EQ(draft.steps[0].kind, "text.trim");
    EXPECT_EQ(draft.steps[0].config, Json::object());
    // A blank label is replaced by the default text of the step's kind.
    EXPECT_EQ(draft.steps[0].label, "去掉首尾空白");
    EXPECT_EQ(draft.steps[1].config, (Json { { "max", 200 } }));
    // Labels are cut to 40 characters.
    EXPECT_EQ(draft.steps[1].label, std::string(40, 'L'));
    // Keys come out in byte order.
    EXPECT_EQ(draft.steps[2].config.dump(), R"({"product":"q","prompt":"p","shot":"s","size":"1024"})");
    // The reply gave no risk level, so the kind's own level is used, and no warning is due because
    // nothing the model said was changed.
    EXPECT_EQ(draft.steps[2].risk_level, 2);
    EXPECT_EQ(draft.steps[3].config.dump(), R"({"content":"正文","slot":"  ","title":"今日"})");
    // Only required parameters are trimmed.
    EXPECT_EQ(draft.steps[4].config.dump(), R"({"find":"a","replace":" b "})");
    EXPECT_EQ(draft.warnings, std::vector<std::string> {});
}

// Covers the changes to a step that the user is told about, next to similar input that is passed
// over without a word.
TEST(FlowDraftReading, StepWarnings)
{
    struct Case {
        Json step;
        std::vector<std::string> warnings;
    };
    // Dropped parameters are listed in key order, not reply order. The risk level is set to that
    // of the kind in both directions: 3 becomes 0 for text.trim, 0 becomes 2 for image.generate.
    // Retries are clamped to 0 through 3. Values that are no integer, such as 1.5 or "3", are
    // ignored without a warning, and so is 18446744073709551615, which does not fit a signed
    // 64-bit integer, rather than being clamped to 3.
    Case const cases[] = {
        { { { "kind", "image.generate" }, { "config", { { "style", "x" }, { "prompt", "p" }, { "a", 1 } } } },
            { "第 1 步多余的参数已丢弃：a、style。" } },
        { { { "kind", "template.render" }, { "config", { { "template", "上文：{{prev}}" } } } },
            { "第 1 步用了 {{prev}}，但它上面没有步骤，那一段会是空的。" } },
        // Only the first string value, in key order, is looked at.
        { { { "kind", "note.write" }, { "config", { { "title", "{{prev}}" }, { "content", "c" } } } }, {} },
        { { { "kind", "text.trim" }, { "riskLevel", 3 } },
            { "第 1 步的风险等级已按节点下限改为 L0（AI 给的是 L3）。" } },
        { { { "kind", "image.generate" }, { "riskLevel", 0 } },
            { "第 1 步的风险等级已按节点下限改为 L2（AI 给的是 L0）。" } },
        { { { "kind", "text.trim" }, { "riskLevel", 0 } }, {} },
        { { { "kind", "text.trim" }, { "riskLevel", 1.5 } }, {} },
        { { { "kind", "text.trim" }, { "riskLevel", "3" } }, {} },
        { { { "kind", "text.trim" }, { "maxRetries", 5 } }, { "第 1 步的重试次数已从 5 夹到 3。" } },
        { { { "kind", "text.trim" }, { "maxRetries", -1 } }, { "第 1 步的重试次数已从 -1 夹到 0。" } },
        { { { "kind", "text.trim" }, { "maxRetries", 2.5 } }, {} },
        { { { "kind", "text.trim" }, { "maxRetries", 18446744073709551615ULL } }, {} },
        { { { "kind", "text.trim" }, { "maxRetries", 2 } }, {} },
    };
    for (auto const& c : cases) {
        auto draft = read(reply_with_step(c.step));
        EXPECT_EQ(draft.warnings, c.warnings) << c.step.dump();
    }

    // Two steps in one draft show that the warnings follow step order and that the corrected
    // values, not just the texts, reach the draft.
    auto draft = read(reply_with(Json::array({ Json { { "kind", "text.trim" }, { "maxRetries", 5 } },
        Json { { "kind", "template.render" }, { "config", { { "template", "{{prev}}" } } }, { "riskLevel", 2 },
            { "maxRetries", 1 } } })));
    ASSERT_EQ(draft.steps.size(), 2u);
    EXPECT_EQ(draft.steps[0].max_retries, 3);
    EXPECT_EQ(draft.steps[1].risk_level, 0);
    EXPECT_EQ(draft.steps[1].max_retries, 1);
    // A second step may use {{prev}} freely.
    EXPECT_EQ(draft.warnings,
        (std::vector<std::string> {
            "第 1 步的重试次数已从 5 夹到 3。", "第 2 步的风险等级已按节点下限改为 L0（AI 给的是 L2）。" }));
}

TEST(FlowDraftReading, IgnoredTopLevelKeys)
{
    // A null is enough to be warned about, so the presence of the key counts and not its value.
    // The warnings come in a fixed order that differs from the order of the keys in this reply.
    auto draft = read(
        reply_with_step(trim_step(), { { "enabled", nullptr }, { "preauth_until", 1 }, { "preauthUntil", "x" } }));
    EXPECT_EQ(draft.warnings,
        (std::vector<std::string> {
            "已忽略 AI 给出的「preauthUntil」——预授权与是否启用只能由你决定。",
            "已忽略 AI 给出的「preauth_until」——预授权与是否启用只能由你决定。",
            "已忽略 AI 给出的「enabled」——预授权与是否启用只能由你决定。",
        }));
    // Serializing the draft must not bring back a member that was ignored on reading.
    Json answer = draft;
    EXPECT_FALSE(answer.contains("enabled"));
}

// Shows how schedule and trigger are judged separately and together decide whether the draft is
// left to be started by hand.
TEST(FlowDraftReading, ScheduleAndTrigger)
{
    // The two endings differ: only the one for schedules speaks of choosing a time.
    std::string const schedule_tail = "已改成「仅手动」，需要的话在界面上自己选一个时间。";
    std::string const trigger_tail = "已改成「仅手动」，需要的话在界面上自己选。";
    struct Case {
        Json schedule;
        Json trigger;
        // An empty optional means that no schedule may be kept, which differs from a schedule with
        // an empty type.
        std::optional<std::string> schedule_type;
        std::optional<std::string> trigger_mode; // launch mode of the kept trigger
        std::vector<std::string> warnings;
    };
    Json const weekly { { "type", "weekly" }, { "hour", 9 }, { "minute", 0 }, { "weekday", 1 } };
    Json const manual { { "type", "manual" } };
    // Presence is checked before range: hour 25 without a minute reports the missing minute. A
    // value that is no integer, such as "8" or 8.5, counts as missing. Null and the type "manual"
    // mean nothing was given, so only NO_TRIGGER follows. A trigger of type "schedule" is not kept
    // but needs no warning beside a good schedule. For "launch" a missing or empty mode becomes
    // once_per_day, an unknown one drops the trigger, and date_change ignores the mode.
    Case const cases[] = {
        { DAILY, { { "type", "schedule" } }, "daily", std::nullopt, {} },
        { weekly, nullptr, "weekly", std::nullopt, {} },
        { manual, manual, std::nullopt, std::nullopt, { NO_TRIGGER } },
        { nullptr, nullptr, std::nullopt, std::nullopt, { NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", 24 }, { "minute", 0 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间超出了范围，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", -1 }, { "minute", 0 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间超出了范围，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", 8 }, { "minute", 60 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间超出了范围，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", "8" }, { "minute", 0 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间缺少小时，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", 8.5 }, { "minute", 0 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间缺少小时，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "daily" }, { "hour", 25 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间缺少分钟，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "weekly" }, { "hour", 8 }, { "minute", 0 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的「每周」缺少星期几，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "weekly" }, { "hour", 8 }, { "minute", 0 }, { "weekday", 7 } }, nullptr, std::nullopt,
            std::nullopt, { "AI 给的星期几超出了范围，" + schedule_tail, NO_TRIGGER } },
        { { { "type", "hourly" } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间设置认不出来，" + schedule_tail, NO_TRIGGER } },
        { { { "hour", 8 } }, nullptr, std::nullopt, std::nullopt,
            { "AI 给的时间设置认不出来，" + schedule_tail, NO_TRIGGER } },
        { "daily", nullptr, std::nullopt, std::nullopt, { "AI 给的时间设置不是对象，" + schedule_tail, NO_TRIGGER } },
        { nullptr, { { "type", "launch" }, { "mode", "daily" } }, std::nullopt, std::nullopt,
            { "AI 给的启动频率认不出来，" + trigger_tail, NO_TRIGGER } },
        { nullptr, { { "type", "launch" } }, std::nullopt, "once_per_day", {} },
        { nullptr, { { "type", "launch" }, { "mode", "every_launch" } }, std::nullopt, "every_launch", {} },
        { nullptr, { { "type", "launch" }, { "mode", "" } }, std::nullopt, "once_per_day", {} },
        { nullptr, { { "type", "date_change" }, { "mode", "every_launch" } }, std::nullopt, "once_per_day", {} },
        { nullptr, { { "type", "Launch" } }, std::nullopt, std::nullopt,
            { "AI 给的触发方式认不出来，" + trigger_tail, NO_TRIGGER } },
        { nullptr, { { "type", "" } }, std::nullopt, std::nullopt, { NO_TRIGGER } },
        { nullptr, 3, std::nullopt, std::nullopt, { "AI 给的触发方式不是对象，" + trigger_tail, NO_TRIGGER } },
        // A bad schedule beside a good trigger: the trigger stands, so no "no trigger" warning.
        { { { "type", "daily" } }, { { "type", "date_change" } }, std::nullopt, "once_per_day",
            { "AI 给的时间缺少小时，" + schedule_tail } },
    };
    for (auto const& c : cases) {
        // Built by hand and not with reply_with, because both members must be present even when
        // null, and DAILY must not slip in.
        Json object { { "name", "n" }, { "steps", Json::array({ trim_step() }) }, { "schedule", c.schedule },
            { "trigger", c.trigger } };
        auto draft = read(object.dump());
        // Comparing optionals covers presence and value in one check, without reading through an
        // empty schedule.
        EXPECT_EQ(draft.schedule ? std::optional(draft.schedule->type) : std::nullopt, c.schedule_type)
            << object.dump();
        EXPECT_EQ(draft.trigger ? std::optional(draft.trigger->launch_mode) : std::nullopt, c.trigger_mode)
            << object.dump();
        EXPECT_EQ(draft.warnings, c.warnings) << object.dump();
    }

    auto weekly_draft = read(reply_with_step(trim_step(), { { "schedule", weekly } }));
    ASSERT_TRUE(weekly_draft.schedule);
    EXPECT_EQ(weekly_draft.schedule->hour, 9);
    EXPECT_EQ(weekly_draft.schedule->weekday, 1);
    // A daily schedule has no use for a weekday, so the given 5 is reset to 0.
    auto daily_draft = read(reply_with_step(
        trim_step(), { { "schedule", { { "type", "daily" }, { "hour", 8 }, { "minute", 30 }, { "weekday", 5 } } } }));
    ASSERT_TRUE(daily_draft.schedule);
    EXPECT_EQ(daily_draft.schedule->minute, 30);
    EXPECT_EQ(daily_draft.schedule->weekday, 0);
}

// One reply with a fault in several parts pins the sequence: ignored keys, steps, schedule,
// trigger, then the note that nothing starts the flow.
TEST(FlowDraftReading, WarningsKeepTheOrderOfTheChecks)
{
    auto draft = read(reply_with(Json::array({ Json { { "kind", "text.trim" }, { "riskLevel", 4 } } }),
        { { "enabled", true }, { "schedule", { { "type", "daily" } } }, { "trigger", { { "type", "x" } } } }));
    EXPECT_EQ(draft.warnings,
        (std::vector<std::string> {
            "已忽略 AI 给出的「enabled」——预授权与是否启用只能由你决定。",
            "第 1 步的风险等级已按节点下限改为 L0（AI 给的是 L4）。",
            "AI 给的时间缺少小时，已改成「仅手动」，需要的话在界面上自己选一个时间。",
            "AI 给的触发方式认不出来，已改成「仅手动」，需要的话在界面上自己选。",
            NO_TRIGGER,
        }));
}

// Compares the serialized text, so a changed key name or key order shows up here. Members the
// reply left out appear with their defaults: the label of the kind, zero risk and retries, weekday
// 0 and launch mode once_per_day. A schedule and a trigger may both be kept.
TEST(FlowDraftReading, AnswerKeysInOrder)
{
    auto draft = read(reply_with_step(
        Json { { "kind", "text.cut" }, { "config", { { "max", 3 } } } }, { { "trigger", { { "type", "launch" } } } }));
    draft.model = "m";
    Json answer = draft;
    EXPECT_EQ(answer.dump(),
        R"({"name":"整理待办","description":"每天整理","steps":[{"kind":"text.cut","label":"只保留前一段",)"
        R"("config":{"max":3},"riskLevel":0,"maxRetries":0}],"schedule":{"type":"daily","hour":8,"minute":30,)"
        R"("weekday":0},"trigger":{"type":"launch","launchMode":"once_per_day"},"warnings":[],"model":"m"})");
}

TEST(RelativePath, Checks)
{
    struct Case {
        std::string path;
        // Empty for a path that must be accepted.
        std::optional<std::string> message;
    };
    std::string const absolute_prefix = "文件路径必须是相对路径（相对于工作流目录），不能是 `";
    std::string const absolute_suffix = "`。";
    std::string const dots = "文件路径里不能用 `..`。要写子目录请直接写 `子目录/文件名`。";
    // Eleven "d/" and a final "f" make twelve segments, the deepest path allowed; one more "d/" in
    // front makes thirteen.
    std::string twelve, thirteen;
    for (int i = 0; i < 11; ++i)
        twelve += "d/";
    twelve += "f";
    thirteen = "d/" + twelve;
    // One character over the limit for a segment; the table also holds one of exactly 100, which
    // passes.
    std::string const long_segment(101, 's');
    // The rows fix the order of the checks. Surrounding blanks go first, so " \t " is empty while
    // a tab in the middle is a control character. Absolute paths are refused before segments are
    // looked at, so "/" is absolute and not nameless. Segments are judged from left to right: the
    // long one wins in `sss…/../x`, the dots win in `../sss…`. U+0085 takes two bytes in UTF-8, so
    // the control check has to look at characters.
    Case const cases[] = {
        { "out/今日.md", std::nullopt },
        { "./a/./b.txt", std::nullopt },
        { "a//b.txt", std::nullopt },
        { "a\\b.txt", std::nullopt },
        { " a.txt ", std::nullopt },
        { std::string(100, 's'), std::nullopt },
        { twelve, std::nullopt },
        { "", "文件路径不能为空。" },
        { " \t ", "文件路径不能为空。" },
        { "a\tb.txt", "文件路径里不能有控制字符。" },
        { "a\u0085b.txt", "文件路径里不能有控制字符。" },
        { "a\x7f", "文件路径里不能有控制字符。" },
        { "/etc/passwd", absolute_prefix + "/etc/passwd" + absolute_suffix },
        { "\\\\server\\share", absolute_prefix + "\\\\server\\share" + absolute_suffix },
        { "C:/x.txt", absolute_prefix + "C:/x.txt" + absolute_suffix },
        { "c:\\x.txt", absolute_prefix + "c:\\x.txt" + absolute_suffix },
        { "../x.txt", dots },
        { "a/../x.txt", dots },
        { "a\\..\\x.txt", dots },
        { long_segment + "/../x", "路径里有一段超过 100 个字：`" + long_segment.substr(0, 20) + "`。" },
        { "../" + long_segment, dots },
        { "./", "文件路径里没有文件名。" },
        { "/", absolute_prefix + "/" + absolute_suffix },
        { thirteen, "路径太深了（13 层，最多 12 层）。" },
    };
    for (auto const& c : cases) {
        auto result = check_relative_path(c.path);
        if (c.message) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error(), *c.message) << c.path;
        } else {
            // The streamed operands are evaluated only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(result) << c.path << ": " << result.error();
        }
    }
    // Both kinds of slash separate segments, and "." and empty segments are dropped from the
    // returned list.
    EXPECT_EQ(*check_relative_path("./a//b\\c.txt"), (std::vector<std::string> { "a", "b", "c.txt" }));
}

// The path is only checked while reading. The step keeps the model's spelling, not the normalized
// segments that check_relative_path returns.
TEST(FlowDraftReading, FileWritePathsAreCheckedAndKeptAsWritten)
{
    for (auto path : { "a/./b.txt", "a//b.txt", "a\\b.txt" }) {
        auto draft = read(
            reply_with_step(Json { { "kind", "file.write" }, { "config", { { "path", path }, { "content", "c" } } } }));
        ASSERT_EQ(draft.steps.size(), 1u);
        EXPECT_EQ(draft.steps[0].config["path"], path);
    }
    // The path check's own message is put behind a prefix that names the step.
    EXPECT_EQ(problem(reply_with_step(
                  Json { { "kind", "file.write" }, { "config", { { "path", "a/../b" }, { "content", "c" } } } })),
        "第 1 步的文件路径不能用：文件路径里不能用 `..`。要写子目录请直接写 `子目录/文件名`。");
    // Paths of the appending and reading steps are checked only when they run.
    EXPECT_TRUE(read_flow_draft(
        reply_with_step(Json { { "kind", "file.append" }, { "config", { { "path", "/abs" }, { "content", "c" } } } })));
    EXPECT_TRUE(
        read_flow_draft(reply_with_step(Json { { "kind", "file.read" }, { "config", { { "path", "../x" } } } })));
}
