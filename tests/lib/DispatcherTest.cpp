#include "lib/Dispatcher.h"
#include "lib/Panic.h"
#include "lib/Runtime.h"
#include "lib/TestBridge.h"
#include "storage/DbError.h"
#include "storage/MailState.h"
#include "support/TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;

namespace {

struct Rendezvous {
    std::mutex lock;
    std::condition_variable changed;
    int arrived { 0 };
    // True when `count` callers were inside at the same time.
    bool meet(int count)
    {
        std::unique_lock guard(lock);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return arrived >= count; });
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry.add_sync("t_echo", { "userName", "limit" },
            [](std::string user_name, std::optional<std::int64_t> limit) -> Result<Json> {
                Json out = Json::object();
                out["userName"] = user_name;
                out["limit"] = limit ? Json(*limit) : Json(nullptr);
                return out;
            });
        registry.add_sync(
            "t_unsigned", { "count" }, [](std::uint32_t count) -> Result<std::uint32_t> { return count; });
        registry.add_sync(
            "t_list", { "ids" }, [](std::vector<std::int64_t> ids) -> Result<std::size_t> { return ids.size(); });
        registry.add_sync(
            "t_bytes", { "bytes" }, [](std::vector<std::uint8_t> bytes) -> Result<Json> { return Json(bytes); });
        registry.add_sync("t_void", {}, []() -> Result<void> { return {}; });
        registry.add_sync("t_coded", {},
            []() -> Result<Json> { return fail(ui_error_string("mail.noHost", { "a|b" }, "没有主机")); });
        registry.add_sync("t_db_error", {}, []() -> ErrorOr<Json> {
            DbResult<int> failed = std::unexpected(DbError::stopped());
            auto value = TRY(failed);
            return Json(value);
        });
        registry.add_sync("t_state", { "state" }, [](State<MailState> state) -> Result<bool> { return !state->db(); });
        registry.add_sync("t_app", { "x" }, [](App& app, Caller const& caller, std::int64_t x) -> Result<Json> {
            return Json { { "noMailState", app.state<MailState>() == nullptr }, { "label", caller.window_label },
                { "x", x } };
        });
        registry.add_sync("t_throw", {}, []() -> Result<Json> { throw std::runtime_error("boom"); });
        registry.add_sync("t_bad_json", {}, []() -> Result<std::string> { return std::string("\xff"); });
        registry.add_sync("t_window", {}, [](CallingWindow window) -> Result<std::string> { return window.label; });
        registry.add_async("t_async", { "text" }, [](std::string text) -> Result<Json> {
            return Runtime::shared().block_on([text] { return Json(text + "!"); });
        });
        registry.add_async("t_meet", {}, [this]() -> Result<bool> { return rendezvous.meet(2); });
    }

    App app;
    CommandRegistry registry;
    Rendezvous rendezvous;
    TestBridge bridge { app, registry };
};

} // namespace

TEST_F(DispatcherTest, ArgumentExtraction)
{
    struct Case {
        char const* name;
        std::string arguments;
        bool ok;
        std::string expected; // the answer's JSON, or the error text
    };
    Case const cases[] = {
        { "t_echo", R"({"userName":"ann"})", true, R"({"userName":"ann","limit":null})" },
        { "t_echo", R"({"userName":"ann","limit":null})", true, R"({"userName":"ann","limit":null})" },
        { "t_echo", R"({"userName":"ann","limit":5,"unknown":[1]})", true, R"({"userName":"ann","limit":5})" },
        { "t_echo", R"({})", false,
            "invalid args `userName` for command `t_echo`: command t_echo missing required key userName" },
        { "t_echo", R"({"user_name":"ann"})", false,
            "invalid args `userName` for command `t_echo`: command t_echo missing required key userName" },
        { "t_echo", R"({"userName":null})", false,
            "invalid args `userName` for command `t_echo`: invalid type: null `null`, expected a string" },
        { "t_echo", R"({"userName":"a","limit":1.0})", false,
            "invalid args `limit` for command `t_echo`: invalid type: float `1.0`, expected i64" },
        { "t_echo", R"({"userName":"a","limit":"5"})", false,
            "invalid args `limit` for command `t_echo`: invalid type: string `\"5\"`, expected i64" },
        { "t_echo", R"({"userName":"a","userName":"b"})", false,
            "invalid args for command `t_echo`: duplicate key `userName`" },
        { "t_echo", R"([1])", false, "invalid args for command `t_echo`: the arguments are not a JSON object" },
        { "t_unsigned", R"({"count":-1})", false,
            "invalid args `count` for command `t_unsigned`: invalid value: integer `-1`, expected u32" },
        { "t_unsigned", R"({"count":4294967295})", true, "4294967295" },
        { "t_list", R"({"ids":[1,2,3]})", true, "3" },
        { "t_list", R"({"ids":[1,2.5]})", false,
            "invalid args `ids` for command `t_list`: invalid type: float `2.5`, expected i64" },
        { "t_bytes", R"({"bytes":[0,113,255]})", true, "[0,113,255]" },
        { "t_bytes", R"({"bytes":[]})", true, "[]" },
        { "t_bytes", R"({"bytes":[1,256]})", false,
            "invalid args `bytes` for command `t_bytes`: invalid value: integer `256`, expected u8" },
        { "t_bytes", R"({"bytes":[300]})", false,
            "invalid args `bytes` for command `t_bytes`: invalid value: integer `300`, expected u8" },
        { "t_bytes", R"({"bytes":[-1]})", false,
            "invalid args `bytes` for command `t_bytes`: invalid value: integer `-1`, expected u8" },
        { "t_bytes", R"({"bytes":[2.5]})", false,
            "invalid args `bytes` for command `t_bytes`: invalid type: float `2.5`, expected u8" },
        { "t_bytes", R"({"bytes":["a"]})", false,
            "invalid args `bytes` for command `t_bytes`: invalid type: string `\"a\"`, expected u8" },
        { "t_bytes", R"({"bytes":"abc"})", false,
            "invalid args `bytes` for command `t_bytes`: invalid type: string, expected a sequence" },
        { "t_void", R"({})", true, "null" },
        { "t_app", R"({"x":1})", true, R"({"noMailState":true,"label":"main","x":1})" },
    };
    for (auto const& c : cases) {
        auto answer = bridge.call_raw(c.name, c.arguments);
        ASSERT_EQ(answer.has_value(), c.ok)
            << c.name << " " << c.arguments << " -> " << (answer ? answer->dump() : answer.error());
        EXPECT_EQ(answer ? answer->dump() : answer.error(), c.expected) << c.arguments;
    }
}

// Commands that take no argument never read the text, yet refuse it as every other command does.
TEST_F(DispatcherTest, EveryCommandRefusesArgumentsThatAreNotOneObject)
{
    std::string const not_object = "the arguments are not a JSON object";
    auto refusal = [&](std::string_view name, std::string const& arguments) {
        auto answer = bridge.call_raw(name, arguments);
        return answer ? "answered " + answer->dump() : answer.error();
    };
    for (auto name : { "t_void", "t_window", "t_async", "t_echo" }) {
        for (std::string arguments : { "{", "", "{} {}", "{\"a\":1,\"a\":2}", "{\"a\":1,}", "nul" }) {
            auto parsed = parse_json_strict(arguments);
            ASSERT_FALSE(parsed) << arguments;
            EXPECT_EQ(refusal(name, arguments), fmt::format("invalid args for command `{}`: {}", name, parsed.error()))
                << name << " " << arguments;
        }
        for (std::string arguments : { "[]", "null", "\"{}\"", "1" })
            EXPECT_EQ(refusal(name, arguments), fmt::format("invalid args for command `{}`: {}", name, not_object))
                << name << " " << arguments;
    }
    EXPECT_EQ(*bridge.call_raw("t_void", "{}"), Json(nullptr));
    EXPECT_EQ(*bridge.call_raw("t_void", " { \"ignored\" : [1] } "), Json(nullptr));
    EXPECT_EQ(*bridge.call_raw("t_window", "{}"), Json("main"));
}

// A huge value is quoted by its first 200 characters, cut between characters, never copied whole.
TEST_F(DispatcherTest, RefusalsQuoteHugeValuesShort)
{
    std::size_t const huge = 10 * 1024 * 1024;
    std::string const letters(huge, 'x');
    std::string accents;
    for (std::size_t i = 0; i < huge / 2; ++i)
        accents += "é";
    auto repeat = [](std::string_view unit, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i)
            out += unit;
        return out;
    };
    struct Case {
        std::string name;
        std::string arguments;
        std::string expected;
    };
    Case const cases[] = {
        { "t_echo", Json { { "userName", "a" }, { "limit", letters } }.dump(),
            "invalid args `limit` for command `t_echo`: invalid type: string `\"" + repeat("x", 199)
                + "…`, expected i64" },
        { "t_echo", Json { { "userName", "a" }, { "limit", accents } }.dump(),
            "invalid args `limit` for command `t_echo`: invalid type: string `\"" + repeat("é", 199)
                + "…`, expected i64" },
        { "t_echo", Json { { "userName", "a" }, { "limit", "\n" + letters } }.dump(),
            "invalid args `limit` for command `t_echo`: invalid type: string `\"\\n" + repeat("x", 197)
                + "…`, expected i64" },
        { "t_list", Json { { "ids", { 1, letters } } }.dump(),
            "invalid args `ids` for command `t_list`: invalid type: string `\"" + repeat("x", 199)
                + "…`, expected i64" },
        { "t_void", "{\"" + letters + "\":1,\"" + letters + "\":2}",
            "invalid args for command `t_void`: duplicate key `" + repeat("x", 200) + "…`" },
        { letters, "{}", "Command " + repeat("x", 200) + "… not found" },
    };
    for (auto const& c : cases) {
        auto answer = bridge.call_raw(c.name, c.arguments);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
    }
}

TEST_F(DispatcherTest, ErrorsPassThroughUnchanged)
{
    EXPECT_EQ(bridge.call("t_coded").error(), "\x01mail.noHost|ab\x01没有主机");
    EXPECT_EQ(bridge.call("t_db_error").error(), "已停止。");
}

TEST_F(DispatcherTest, NamesMatchExactly)
{
    for (auto name : { "T_echo", "t_echo ", "t_ech", "", "t_echoo" }) {
        bool answered = false;
        Invocation invocation { name, "{}", {}, [&](Answer) { answered = true; } };
        EXPECT_FALSE(registry.invoke_dispatch(app, std::move(invocation))) << name;
        EXPECT_FALSE(answered);
        EXPECT_EQ(bridge.call(name).error(), std::string("Command ") + name + " not found");
    }
}

TEST_F(DispatcherTest, SyncAnswersBeforeReturningAsyncAfter)
{
    std::optional<Answer> sync_answer;
    EXPECT_TRUE(registry.invoke_dispatch(app, Invocation { "t_void", "{}", {}, [&](Answer a) { sync_answer = a; } }));
    ASSERT_TRUE(sync_answer);
    EXPECT_EQ(sync_answer->body, "null");

    EXPECT_EQ(*bridge.call("t_async", { { "text", "hi" } }), Json("hi!"));
    // A missing argument of an asynchronous command arrives later, as the task's answer.
    auto missing = bridge.start("t_async", "{}");
    EXPECT_EQ(
        missing.get().body, "invalid args `text` for command `t_async`: command t_async missing required key text");
}

TEST_F(DispatcherTest, TwoAsyncCallsRunTogether)
{
    auto first = bridge.start("t_meet", "{}");
    auto second = bridge.start("t_meet", "{}");
    EXPECT_EQ(first.get().body, "true");
    EXPECT_EQ(second.get().body, "true");
}

TEST_F(DispatcherTest, ManagedStates)
{
    auto missing = bridge.call("t_state");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`state`"), std::string::npos);
    EXPECT_NE(missing.error().find("`t_state`"), std::string::npos);
    ASSERT_TRUE(app.manage(std::make_shared<MailState>()));
    EXPECT_FALSE(app.manage(std::make_shared<MailState>()));
    EXPECT_EQ(*bridge.call("t_state"), Json(true));
}

TEST_F(DispatcherTest, CallingWindowRefusesChildViews)
{
    EXPECT_EQ(*bridge.call("t_window", Json::object(), Caller { "pet", true, false }), Json("pet"));
    auto refused = bridge.call("t_window", Json::object(), Caller { "main", true, true });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("embedded"), std::string::npos);
}

TEST_F(DispatcherTest, PanicBecomesAnErrorAndATraceLine)
{
    TempDir dir;
    install_panic_trace(dir / "record-trace.log");
    StderrCapture quiet;
    quiet.start();
    auto answer = bridge.call("t_throw");
    quiet.stop();
    install_panic_trace({});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "命令 t_throw 异常结束：boom");
    auto trace = read_text(dir / "record-trace.log");
    EXPECT_NE(trace.find(" PANIC （位置未知） —— boom\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.front(), '+');
}

TEST_F(DispatcherTest, UnwritableResultIsAnError)
{
    auto answer = bridge.call("t_bad_json");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind("failed to serialize the answer: ", 0), 0u) << answer.error();
}
