/*
 * Runs whole agent turns against a scripted AI service and checks the rows they store, the thread
 * they return, the events they emit and the exact bytes they send. A test scripts the replies,
 * makes a thread, sends a message and, when a call is left waiting, settles it; the replies must
 * be scripted before the send that uses them. The parameterised tests run once per wire format
 * with strict checking on, the others with the "openai" kind alone. Tools are registered through
 * free functions rather than the fixture, so the tests that add one also take it away again.
 */
#include "TurnFixture.h"

#include "agent/Conversation.h"
#include "agent/Run.h"
#include "agent/TurnState.h"
#include "agent/Vision.h"
#include "ai/Chat.h"
#include "common/Crypto.h"
#include "credentials/Credentials.h"
#include "mcp/Client.h"
#include "mcp/Commands.h"

#include <chrono>
#include <future>
#include <thread>

namespace Quill::Testing {
namespace {

// Points into node_modules under the source folder, so the npm packages must be installed there;
// the tests hand the path to /usr/bin/node as the script of a stdio server.
std::string everything()
{
    return std::string(QUILL_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Goes into the `tools` column of a server row, which is the list a turn offers to the model. The
// tests reuse it for rows whose server is disabled or scripted, so the list alone says nothing of
// what a server can do.
Json echo_tools()
{
    return Json::array(
        { Json { { "name", "echo" }, { "description", "Echoes back the input" },
              { "schema", { { "type", "object" }, { "properties", { { "message", { { "type", "string" } } } } } } } },
            Json { { "name", "get-tiny-image" }, { "description", "" }, { "schema", { { "type", "object" } } } } });
}

// The rows of a turn's answer without ids and times: role, content, tool status, and the calls' names.
Json shape(Json const& result)
{
    // Each row becomes an array of four, which tests read by position: [1] is the content, [2] the
    // tool status (null outside tool rows), [3] the call names. An assistant row that only calls a
    // tool reads ["assistant","",null,["mcp__ev__echo"]].
    Json rows = Json::array();
    for (auto const& message : result["messages"]) {
        Json names = Json::array();
        for (auto const& call : message["calls"])
            names.push_back(call["name"]);
        rows.push_back(Json::array({ message["role"], message["content"], message["toolStatus"], names }));
    }
    return rows;
}

// The parameter is the provider kind, which use_provider also turns into the endpoint that replies
// are scripted for. Strict mode makes the service mark a request it rejects with "refused", so
// tests look for the absence of that key.
class Turns : public TurnFixture, public ::testing::WithParamInterface<char const*> {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        use_provider(GetParam());
        fake.mode(Json { { "strict", true } });
    }
    void TearDown() override
    {
        // The two formats run the same test with the same server ids, so a connection left open
        // under "ev" would still be there when the next run adds its own "ev".
        mcp_connections_close_all();
        TurnFixture::TearDown();
    }

    // 300 earlier messages, close to the history budget.
    void preload_long_history(std::int64_t thread)
    {
        // Rows are inserted directly, so no request is made for them. They fill indexes 0 to 299
        // of the stored history; the next user message lands at 300 and the first answer at 301,
        // the `first` that callers pass below. A failed ASSERT leaves only this helper, not the
        // calling test.
        auto connection = raw();
        for (int index = 0; index < 150; ++index) {
            ASSERT_TRUE(insert_agent_message(connection, thread,
                NewAgentMessage {
                    .role = "user", .content = fmt::format("第 {} 个早先的问题：{}", index, std::string(60, 'q')) }));
            ASSERT_TRUE(insert_agent_message(connection, thread,
                NewAgentMessage {
                    .role = "assistant", .content = fmt::format("第 {} 个回答：{}", index, std::string(60, 'a')) }));
        }
    }

    // Compares each chat request of the turn whose rows begin at `first`, byte for byte, with the body built from
    // the rows stored before the assistant row that answered it. The note each request begins with, if any.
    std::vector<std::optional<std::string>> expect_requests_from_stored_rows(
        std::int64_t thread, std::size_t first, std::size_t requests)
    {
        auto connection = raw();
        // The list must match what the turn offered, so callers unregister their own tool only
        // after this check.
        auto tools = build_tool_list(mcp_servers_for_agent(connection), false);
        auto rows = *load_agent_history(connection, thread);
        auto provider = *ai_active_provider(connection);
        auto chats = fake.chats();
        EXPECT_EQ(chats.size(), requests);
        std::vector<std::optional<std::string>> notes;
        // An assistant row at `end` answered the request built from rows 0 to end - 1. With one
        // question at 300, a reply with two calls at 301, its results at 302 and 303, a one-call
        // reply at 304, its result at 305 and the last answer at 306, the three requests are
        // rebuilt from the first 301, 304 and 306 rows.
        for (std::size_t end = first; end < rows.size(); ++end) {
            if (rows[end].role != "assistant")
                continue;
            // The size of `notes` doubles as the index of the next request, as one entry is added
            // per answer. Without this stop a surplus assistant row would read past the end of
            // `chats`.
            if (notes.size() == chats.size()) {
                ADD_FAILURE() << "more answers than requests";
                break;
            }
            auto const& chat = chats[notes.size()];
            auto sent = chat["body"].get<std::string>();
            auto parsed = Json::parse(sent);
            bool anthropic = GetParam() == std::string_view("anthropic");
            // The system prompt is read back from the request itself and fed into the expected
            // body, so its wording is not tested here; the messages, the tools and their
            // serialisation are. One format keeps it in a field of its own, the other as the first
            // message.
            auto system = anthropic ? parsed["system"] : parsed["messages"][0]["content"];
            // The whole history up to the answer is cut to the budget afresh, with nothing carried
            // over from the previous request. That is what exposes a turn whose in-memory history
            // has drifted from the stored rows.
            auto wires = to_wire_budget(std::span(rows).first(end), false);
            auto expected = ai_chat_request(provider, "", system.get<std::string>(), wires, tools);
            EXPECT_TRUE(expected);
            // If the body can't be built, the comparison runs against an empty string and fails
            // with the request's number instead of reading an absent value.
            EXPECT_EQ(sent, expected ? expected->body.value_or("") : "") << "request " << notes.size();
            EXPECT_FALSE(chat.contains("refused"));
            // The budgeted history has to open with a user message, else std::get throws. A front
            // message containing this phrase is taken as the note about dropped history, and its
            // full text is returned so that callers can compare the notes of two requests.
            auto const& front = std::get<Wire::User>(wires.front().message).text;
            notes.push_back(front.find("更早的") != std::string::npos ? std::optional(front) : std::nullopt);
        }
        // Catches the opposite of the guard above: requests that no stored answer accounts for.
        EXPECT_EQ(notes.size(), requests);
        return notes;
    }
};

TEST_P(Turns, AnAutoApprovedMcpCallRunsAndTheModelAnswers)
{
    // auto_approve is true, so the call runs inside agent_send and no settle is needed.
    add_server("ev", "ev", echo_tools(), true, 1, "/usr/bin/node", Json::array({ everything(), "stdio" }));
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("c1", "mcp__ev__echo", { { "message", "你好" } }) })),
            step("完成了") }));
    auto thread = new_thread();
    // The spaces around the text are trimmed before storing: both the user row and the thread
    // title, which comes from this first message, read 回声一下.
    auto result = call("agent_send", send_args(thread, "  回声一下  "));
    EXPECT_EQ(shape(result),
        Json::parse(R"([["user","回声一下",null,[]],["assistant","",null,["mcp__ev__echo"]],)"
                    R"(["tool","Echo: 你好","ok",[]],["assistant","完成了",null,[]]])"));
    EXPECT_EQ(result["stopped"], nullptr);
    EXPECT_EQ(result["pending"], nullptr);
    EXPECT_EQ(result["thread"]["id"], thread);
    EXPECT_EQ(result["thread"]["title"], "回声一下");
    EXPECT_EQ(result["messages"][2]["callId"], "c1");
    EXPECT_EQ(result["messages"][2]["toolName"], "mcp__ev__echo");
    auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 2u);
    for (auto const& chat : chats)
        EXPECT_FALSE(chat.contains("refused")) << chat.dump();
    // The second request carries the call and its result; the tools offered include the MCP tool.
    auto body = Json::parse(chats[1]["body"].get<std::string>());
    EXPECT_NE(body.dump().find("Echo: 你好"), std::string::npos);
    EXPECT_NE(body["tools"].dump().find("mcp__ev__echo"), std::string::npos);
    // One event for the start and one for the end of the turn, although it made two requests; the
    // busy state spans the rounds.
    EXPECT_EQ(events_named("pet:busy").size(), 2u);
}

TEST_P(Turns, SixCallsRunFourAndAConfirmationCallEndsTheRound)
{
    // list_plans runs without asking while remember needs a confirmation, which is what the mixed
    // reply below depends on.
    register_agent_tool("list_plans", [](DbHandle const&, std::string_view) { return ToolOutcome { "空", true }; });
    Json six = Json::array();
    for (int index = 0; index < 6; ++index)
        six.push_back(tool_call(fmt::format("c{}", index), "list_plans"));
    Json mixed = Json::array({ tool_call("m1", "list_plans"), tool_call("m2", "remember", { { "body", "我喜欢茶" } }),
        tool_call("m3", "list_plans") });
    // Of the six calls only the first four are kept and run. The second reply is cut after its
    // first call that needs confirmation, so m1 runs, m2 waits and m3 is dropped.
    fake.script(endpoint, Json::array({ step("", six), step("", mixed) }));
    auto thread = new_thread();
    auto result = call("agent_send", send_args(thread, "开始"));
    unregister_agent_tool("list_plans");
    auto rows = shape(result);
    // The user row, the first reply with its four results, then the second reply with its two:
    // nine rows, with the second reply at index 6 and the waiting call at 8.
    ASSERT_EQ(rows.size(), 2u + 4u + 1u + 2u);
    EXPECT_EQ(rows[1][3].size(), 4u);
    for (int index = 2; index < 6; ++index)
        EXPECT_EQ(rows[index][2], "ok");
    EXPECT_EQ(rows[6][3], Json::array({ "list_plans", "remember" }));
    EXPECT_EQ(rows[7][2], "ok");
    EXPECT_EQ(rows[8][2], "pending");
    EXPECT_EQ(rows[8][1], "等待用户确认（用户点了「允许」才会执行）");
    EXPECT_EQ(result["stopped"], nullptr);
    EXPECT_EQ(result["pending"]["toolName"], "remember");
    // The dropped call is absent from the reply's stored calls as well (checked above), so the
    // history holds no call that lacks a result.
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_message WHERE call_id = 'm3'"), 0);
    expect_fresh_read(result);

    // Sending while a call waits stores nothing.
    auto before = scalar("SELECT count(*) FROM agent_message");
    EXPECT_EQ(refusal("agent_send", send_args(thread, "还在吗")),
        "还有一步在等你确认：remember。先点「允许」或「拒绝」，再继续对话。");
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_message"), before);

    // Allow stores the memory and asks the model again.
    fake.script(endpoint, Json::array({ step("记住了") }));
    auto pending = result["pending"]["id"].get<std::int64_t>();
    // An id that isn't the waiting one is refused with both numbers and changes nothing: the
    // settle that follows, with the right id, still finds the call waiting.
    EXPECT_EQ(refusal("agent_settle", settle_args(thread, pending + 7, true)),
        fmt::format("要处理的是 #{}，不是 #{}。界面可能没刷新，重开一次会话试试。", pending, pending + 7));
    auto allowed = call("agent_settle", settle_args(thread, pending, true));
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_memory WHERE body = '我喜欢茶'"), 1);
    EXPECT_EQ(allowed["messages"].back()["content"], "记住了");
    EXPECT_EQ(allowed["pending"], nullptr);
    expect_fresh_read(allowed);
    EXPECT_EQ(refusal("agent_settle", settle_args(thread, pending, true)),
        "这条动作已经处理过了（或者会话里没有待确认的动作）");
    for (auto const& chat : fake.chats())
        EXPECT_FALSE(chat.contains("refused")) << chat.dump();
}

TEST_P(Turns, DenyAndTheRoundLimit)
{
    fake.script(
        endpoint, Json::array({ step("", Json::array({ tool_call("d1", "forget", { { "id", 5 } }) })), step("好的") }));
    auto thread = new_thread();
    auto waiting = call("agent_send", send_args(thread, "忘掉"));
    // A refusal doesn't end the conversation. The waiting row is rewritten as denied and the model
    // is asked again, which uses up the second scripted reply.
    auto denied = call("agent_settle", settle_args(thread, waiting["pending"]["id"].get<std::int64_t>(), false));
    auto rows = shape(denied);
    EXPECT_EQ(rows[2], Json::array({ "tool", "用户拒绝了这个动作，它没有被执行。", "denied", Json::array() }));
    EXPECT_EQ(rows.back()[1], "好的");

    // With one round allowed, the reply's call is still carried out and its result stored, but the
    // request that would carry the result back is not made. The thread therefore ends on a tool
    // row and `stopped` says "rounds".
    call("agent_pref_set_rounds", { { "rounds", 1 } });
    // A built-in style name that nobody registered doesn't wait for confirmation; it becomes an
    // error row at once. Unknown names with the mcp__ prefix behave differently, as
    // McpToolsWaitUnlessTheirOwnServerIsTrusted shows.
    fake.script(endpoint, Json::array({ step("", Json::array({ tool_call("r1", "no_such_tool") })) }));
    auto limited = call("agent_send", send_args(new_thread(), "一轮"));
    EXPECT_EQ(limited["stopped"], "rounds");
    expect_fresh_read(limited);
    EXPECT_EQ(limited["messages"].back()["role"], "tool");
    EXPECT_EQ(limited["messages"].back()["toolStatus"], "error");
    EXPECT_TRUE(limited["messages"].back()["content"].get<std::string>().starts_with("没有叫 no_such_tool 的工具。"));
}

TEST_P(Turns, AStoredCallWithoutItsToolRowIsAcceptedByTheStrictService)
{
    auto thread = new_thread();
    auto connection = raw();
    ASSERT_TRUE(insert_agent_message(connection, thread, NewAgentMessage { .role = "user", .content = "早先的问题" }));
    // The stored calls keep their arguments as a string under "args". No tool row for "lost"
    // follows, so the history sent with the next question has a call whose result was not
    // recorded.
    ASSERT_TRUE(insert_agent_message(connection, thread,
        NewAgentMessage {
            .role = "assistant", .content = "", .calls = R"([{"id":"lost","name":"list_plans","args":"{}"}])" }));
    fake.script(endpoint, Json::array({ step("接着聊") }));
    auto result = call("agent_send", send_args(thread, "继续"));
    EXPECT_EQ(result["messages"].back()["content"], "接着聊");
    auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_FALSE(chats[0].contains("refused"));
}

// The turn keeps the thread's history in memory between rounds: every request must still carry exactly the bytes
// that building it from the rows stored before it would give.
TEST_P(Turns, EachRequestIsTheStoredHistoryOfItsMoment)
{
    register_agent_tool("list_plans", [](DbHandle const&, std::string_view) {
        return ToolOutcome { "空的计划表", true };
    });
    // The replies mix the kinds of row the history must reproduce: text with reasoning and two
    // calls, a failed call to an unknown tool, a call with arguments and no text, and a plain
    // answer.
    fake.script(endpoint,
        Json::array({ step("先查一下", Json::array({ tool_call("a1", "list_plans"), tool_call("a2", "no_such_tool") }),
                          "想想看"),
            step("", Json::array({ tool_call("b1", "list_plans", { { "day", "今天" } }) })), step("查完了") }));
    auto thread = new_thread();
    preload_long_history(thread);
    auto result = call("agent_send", send_args(thread, "把计划\n查一遍"));
    EXPECT_EQ(result["messages"].back()["content"], "查完了");
    expect_requests_from_stored_rows(thread, 301, 3);
    unregister_agent_tool("list_plans");
}

// Long tool results, shortened in the middle on the wire, push the oldest part of the thread out of the request
// between rounds: the note in front changes and every message moves, and each body is still the one built from the
// rows stored before it.
TEST_P(Turns, RequestsFollowTheHistoryWhenLongResultsMoveItsWindow)
{
    // The result starts with the call's own arguments, so the three long results differ and a
    // swapped or repeated one would show up in the byte comparison.
    register_agent_tool("list_plans", [](DbHandle const&, std::string_view arguments) {
        return ToolOutcome { fmt::format("{}：{}", arguments, std::string(7000, 'p')), true };
    });
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("a1", "list_plans", { { "day", "一" } }) })),
            step("",
                Json::array({ tool_call("b1", "list_plans", { { "day", "二" } }),
                    tool_call("b2", "list_plans", { { "day", "三" } }) })),
            step("看完了") }));
    auto thread = new_thread();
    preload_long_history(thread);
    auto result = call("agent_send", send_args(thread, "每天的计划都看看"));
    EXPECT_EQ(result["messages"].back()["content"], "看完了");
    expect_fresh_read(result);
    auto notes = expect_requests_from_stored_rows(thread, 301, 3);
    // The preloaded messages still fit whole into the first request. The second carries one long
    // result and the third carries three, so the window moves twice and the note must change each
    // time.
    EXPECT_EQ(notes[0], std::nullopt);
    // ASSERT and not EXPECT, as the next line dereferences both notes.
    ASSERT_TRUE(notes[1] && notes[2]);
    EXPECT_NE(*notes[1], *notes[2]);
    unregister_agent_tool("list_plans");
}

// The values serve as the provider kind in use_provider and are compared with "anthropic" when
// request bodies are read, so they must stay spelled as ai_provider_save expects them.
INSTANTIATE_TEST_SUITE_P(BothFormats, Turns, ::testing::Values("openai", "anthropic"));

// Strict checking stays off here; tests that need the service to reject something switch on that
// mode themselves.
class TurnCommands : public TurnFixture {
protected:
    void SetUp() override
    {
        TurnFixture::SetUp();
        use_provider("openai");
    }
    void TearDown() override
    {
        mcp_connections_close_all();
        TurnFixture::TearDown();
    }
};

TEST_F(TurnCommands, CancelDuringALongReplyStopsWithinASlice)
{
    fake.script(endpoint, Json::array({ Json { { "text", "太晚了" }, { "delay_ms", 10000 } } }));
    auto thread = new_thread();
    // The command runs in the background and hands back a future, which leaves this thread free to
    // press stop while the turn waits for its reply.
    auto running = bridge.start("agent_send", send_args(thread, "慢慢来").dump());
    // Wait until the fake holds the request.
    for (int attempt = 0; attempt < 300 && fake.chats().empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The reply would come after ten seconds; a turn stopped by the user (below) did not wait for it.
    EXPECT_EQ(call("agent_cancel"), true);
    // The limit is far longer than the reply's delay and so proves no speed; it only bounds the
    // wait. That the reply was not used is shown by `stopped` and by the single row, the user's
    // message, with no assistant row after it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.body;
    auto result = Json::parse(answer.body);
    EXPECT_EQ(result["stopped"], "user");
    EXPECT_EQ(shape(result).size(), 1u);
    expect_fresh_read(result);
    // The aborted transfer closes its connection, which the fake notices while it waits.
    bool closed = false;
    for (int attempt = 0; attempt < 300 && !closed; ++attempt) {
        // The records are fetched again on every pass because the service adds "closed" to the
        // request's record only when it notices the lost connection.
        closed = fake.chats()[0].value("closed", false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
    // The answer tells whether there was a turn to stop: true above, false now that it has ended.
    EXPECT_EQ(call("agent_cancel"), false);
}

// After a press on stop nothing more is asked of the model, and no reply is used, however soon it would come.
TEST_F(TurnCommands, AFlagSetBeforeTheRequestAsksNothing)
{
    fake.script(endpoint, Json::array({ Json { { "text", "赶上了" }, { "delay_ms", 50 } } }));
    auto thread = new_thread();
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // The flag is already up when the turn begins. The slice of thirty seconds is much longer than
    // the reply's 50 ms, so a turn that looked at the flag only between slices would have taken
    // the reply. The question itself is still stored.
    auto view = run_agent_turn(*handle,
        TurnOptions { thread, "zh", std::nullopt, std::nullopt, flag, std::chrono::seconds(30) }, "问", std::nullopt);
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->stopped, AgentStopReason::User);
    EXPECT_EQ(view->messages.back().content, "问");
    EXPECT_TRUE(fake.chats().empty());
}

// A press on stop while a tool waits on a server that never answers: the waiting request is withdrawn within about a
// second (the turn's stop flag reaches every request the tool sends), the call is stored as cut short, and neither
// a new model request nor the reply's next call follows.
TEST_F(TurnCommands, StopDuringAToolAbandonsItAndRunsNothingMore)
{
    // The server holds the request for 60 seconds and the tool's own timeouts are 120, so a quick
    // end can come from neither; it has to come from the stop flag.
    FakeHttp silent(Json { { "/hold", { { "delay_ms", 60000 } } } });
    // Atomic because the tool runs on the thread of the turn while the test reads the count from
    // its own.
    std::atomic<int> runs { 0 };
    register_agent_tool("list_plans", [&](DbHandle const&, std::string_view) {
        ++runs;
        Net::HttpRequest request(Net::BodyLimit { 1 << 20 });
        request.url = silent.url("/hold");
        request.timeout = std::chrono::seconds(120);
        auto answer = make_client(Net::ProxyMode::None, std::chrono::seconds(120)).send(request);
        return answer ? ToolOutcome { "有结果", true } : ToolOutcome::failed(answer.error().text);
    });
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("a1", "list_plans"), tool_call("a2", "list_plans") })),
            step("不该再问") }));
    auto thread = new_thread();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto running = std::async(std::launch::async, [&] {
        return run_agent_turn(*handle, TurnOptions { thread, "zh", std::nullopt, std::nullopt, flag, MODEL_WAIT_SLICE },
            "查", std::nullopt);
    });
    // Stop is pressed only once the tool's request has arrived, up to 30 seconds from now;
    // earlier, the turn could end before the tool had begun and the test would prove nothing about
    // withdrawing a request.
    for (int attempt = 0; attempt < 3000 && silent.requests().empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(silent.requests().size(), 1u);
    flag->store(true);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto view = running.get();
    // The tool captures `runs` and `silent` by reference, so it goes only after the turn has
    // finished and before those locals do.
    unregister_agent_tool("list_plans");
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->stopped, AgentStopReason::User);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(fake.chats().size(), 1u);
    std::vector<std::pair<std::string, std::string>> tools;
    for (auto const& message : view->messages) {
        if (message.role == "tool")
            tools.emplace_back(message.tool_status.value_or(""), message.content);
    }
    std::pair<std::string, std::string> const stopped { "error", std::string(STOPPED_TOOL_TEXT) };
    // The second call did not run (the count is 1), yet it gets the same row as the one cut short,
    // so both calls of the reply have a result in the history.
    EXPECT_EQ(tools, (std::vector { stopped, stopped }));
}

TEST_F(TurnCommands, ConcurrentTurnsOnOneThreadAndOnTwo)
{
    // Each reply takes 400 ms, which keeps the first turn open while the same thread is tried
    // again and a second thread starts its own turn.
    fake.script(endpoint,
        Json::array(
            { Json { { "text", "一" }, { "delay_ms", 400 } }, Json { { "text", "二" }, { "delay_ms", 400 } } }));
    auto first = new_thread();
    auto second = new_thread();
    auto a = bridge.start("agent_send", send_args(first, "甲").dump());
    for (int attempt = 0; attempt < 300 && fake.chats().empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The same thread is busy: refused at once, nothing stored.
    EXPECT_EQ(refusal("agent_send", send_args(first, "乙")), "这个会话还有一轮在进行，等它结束（或点停止）再发。");
    // The limit is one turn per thread, not one overall, so this one is accepted while the first
    // still waits.
    auto b = bridge.start("agent_send", send_args(second, "丙").dump());
    ASSERT_TRUE(a.get().ok);
    ASSERT_TRUE(b.get().ok);
    EXPECT_EQ(
        scalar(fmt::format("SELECT count(*) FROM agent_message WHERE thread_id = {} AND role = 'user'", first)), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM agent_message WHERE thread_id = {}", second)), 2);
    auto busy = events_named("pet:busy");
    // Two overlapping turns give one true and one false rather than two pairs: the event marks the
    // first turn to start and the last to end. After both, the count of running turns is back to
    // zero.
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].second, true);
    EXPECT_EQ(busy[1].second, false);
    EXPECT_EQ(PetBusyGuard::running(), 0u);
}

TEST_F(TurnCommands, TwoSettlesOfOneRowRunTheToolOnce)
{
    std::atomic<int> runs { 0 };
    // The pause keeps the first settle inside the tool while the second arrives, so a claim made
    // on the row only after the tool had run would let it run twice.
    register_agent_tool("create_note", [&runs](DbHandle const&, std::string_view) {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return ToolOutcome { "已创建", true };
    });
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("n1", "create_note", { { "body", "x" } }) })), step("好") }));
    auto thread = new_thread();
    auto pending = call("agent_send", send_args(thread, "记一下"))["pending"]["id"].get<std::int64_t>();
    auto one = bridge.start("agent_settle", settle_args(thread, pending, true).dump());
    auto two = bridge.start("agent_settle", settle_args(thread, pending, true).dump());
    auto first = one.get();
    auto second = two.get();
    unregister_agent_tool("create_note");
    EXPECT_EQ(runs.load(), 1);
    // Which of the two gets the row depends on scheduling, so the test asks only that exactly one
    // succeeds and then reads the refusal from the other.
    EXPECT_NE(first.ok, second.ok);
    auto refused = first.ok ? second.body : first.body;
    EXPECT_EQ(refused, "这条动作已经处理过了（或者会话里没有待确认的动作）");
}

TEST_F(TurnCommands, AnImageRefusalRetriesOnceWithTextOnly)
{
    fake.mode(Json { { "refuse_images", true } });
    // The image is written straight into the account's attachment folder, as agent_send takes
    // images from there alone. The upper-case extension must count as an image too.
    auto folder = *account_data_dir(app.paths()) / "agent-attachments";
    std::filesystem::create_directories(folder);
    auto image = folder / "1-shot.PNG";
    // A 1×1 opaque PNG.
    write_text(image,
        *base64_decode_strict(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"));
    // One reply is enough for two requests: the refused one doesn't use up a step, so the retry
    // receives it.
    fake.script(endpoint, Json::array({ step("看到了") }));
    auto args = send_args(new_thread(), "看图");
    args["images"] = Json::array({ image.string() });
    StderrCapture capture;
    capture.start();
    auto result = call("agent_send", args);
    auto logged = capture.stop();
    EXPECT_EQ(result["messages"].back()["content"], "看到了");
    auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].value("refused", ""), "image");
    EXPECT_EQ(chats[1]["body"].get<std::string>().find("image_url"), std::string::npos);
    EXPECT_NE(logged.find("[agent] 模型拒收图片，改用本机 OCR 的文字重试一次："), std::string::npos);

    // Without images the refusal stands.
    fake.reset();
    // The error text names image_url just as a refusal of images might, but this message carries
    // none. There is nothing to leave out in a retry, so the error goes to the user after a single
    // request.
    fake.script(endpoint,
        Json::array({ Json { { "status", 400 }, { "body", R"({"error":{"message":"image_url unsupported"}})" } } }));
    EXPECT_TRUE(refusal("agent_send", send_args(new_thread(), "没图")).starts_with("AI 服务返回 400"));
    EXPECT_EQ(fake.chats().size(), 1u);
}

TEST_F(TurnCommands, AReasoningRefusalSendsTheShortenedHistory)
{
    auto thread = new_thread();
    auto connection = raw();
    ASSERT_TRUE(insert_agent_message(connection, thread, NewAgentMessage { .role = "user", .content = "旧问题" }));
    ASSERT_TRUE(insert_agent_message(connection, thread, NewAgentMessage { .role = "assistant", .content = "旧回答" }));
    // The stored answer has no reasoning, so a service that demands it rejects the first request.
    // The retry drops the old exchange instead of making reasoning up.
    fake.mode(Json { { "demand_reasoning", true } });
    fake.script(endpoint, Json::array({ step("新回答", Json::array(), "想过了") }));
    auto result = call("agent_send", send_args(thread, "新问题"));
    EXPECT_EQ(result["messages"].back()["content"], "新回答");
    auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].value("refused", ""), "reasoning");
    auto body = Json::parse(chats[1]["body"].get<std::string>());
    ASSERT_EQ(body["messages"].size(), 2u); // the system prompt and the new question only
    EXPECT_EQ(body["messages"][1]["content"], "新问题");
}

TEST_F(TurnCommands, McpToolsWaitUnlessTheirOwnServerIsTrusted)
{
    // "a" is trusted and older; "a__b" is not. The name mcp__a__b__x goes to "a" (tool "b__x"), which does not
    // list it; mcp__a__b__echo would go to "a" too, so only a name that resolves to "a__b" reaches the untrusted one.
    add_server("s1", "a",
        Json::array({ Json { { "name", "b__x" }, { "description", "" }, { "schema", Json::object() } } }), true, 1);
    // The names overlap on purpose of the lookup: "a" is also the front part of "a__b" once the
    // separator is added, and its row is the older one.
    add_server("s2", "a__b", echo_tools(), false, 2, "/usr/bin/node", Json::array({ everything(), "stdio" }));
    add_server("s3", "ev", echo_tools(), false, 3, "/usr/bin/node", Json::array({ everything(), "stdio" }));
    add_server("s4", "off", echo_tools(), true, 4, "", Json::array(), false);
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("t1", "mcp__ev__get-tiny-image") })),
            step("", Json::array({ tool_call("t2", "mcp__off__echo") })), step("好") }));
    auto thread = new_thread();
    auto waiting = call("agent_send", send_args(thread, "图"));
    EXPECT_EQ(waiting["pending"]["toolName"], "mcp__ev__get-tiny-image");
    // Allowing the call fills in the waiting row where it stands, so the result is at index 2,
    // right after the question and the reply that asked for it.
    auto done = call("agent_settle", settle_args(thread, waiting["pending"]["id"].get<std::int64_t>(), true));
    auto rows = done["messages"];
    auto image_row = rows[2];
    EXPECT_EQ(image_row["toolStatus"], "ok");
    EXPECT_NE(image_row["content"].get<std::string>().find("[图片 image/png，约 "), std::string::npos)
        << image_row.dump();
    // The disabled server's tool is pending too (it resolves to no enabled server) and would answer the
    // no-such-external-tool text.
    EXPECT_EQ(done["pending"]["toolName"], "mcp__off__echo");
    auto servers = mcp_servers_for_agent(*handle);
    // Dispatching directly skips the confirmation, which shows the text the pending call would
    // produce. The servers it lists leave out "off", as that one is disabled.
    auto text = dispatch_agent_tool(*handle, "mcp__off__echo", "{}");
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(
        text.text, "没有叫 mcp__off__echo 的外部工具：它所属的服务器可能被停用或删掉了。当前可用的服务器：a、a__b、ev");
    EXPECT_TRUE(tool_needs_confirm("mcp__a__b__echo", "{}", servers) == false); // goes to trusted "a"
    EXPECT_TRUE(tool_needs_confirm("mcp__ev__echo", "{}", servers));

    // An isError result is stored as "error".
    auto failed = dispatch_agent_tool(*handle, "mcp__ev__echo", R"({"message": 5})");
    EXPECT_FALSE(failed.ok);
}

TEST_F(TurnCommands, AnMcpErrorResultAndIllFormedArgumentsBecomeErrorRows)
{
    auto connection = raw();
    ASSERT_TRUE(
        connection.execute("INSERT INTO mcp_server (id, name, transport, command, args, env, auto_approve, tools, "
                           "created_at) VALUES ('b', 'broken', 'stdio', '/usr/bin/node', ?1, ?2, 1, ?3, 1)",
            Json::array({ std::string(QUILL_SOURCE_DIR) + "/tests/mcp/fake_mcp.js", "stdio" }).dump(),
            Json { { "FAKE_MODE", "" } }.dump(), echo_tools().dump()));
    // Environment values live in the credential store; the row keeps only the names.
    ASSERT_TRUE(cred_write(MAIL_CREDENTIAL_SERVICE, scoped_credential_account(mcp_env_account("b")),
        Json { { "FAKE_MODE", "is-error" } }.dump()));
    // The second call's arguments are plain text instead of an object. They aren't parsed when the
    // reply arrives: the call waits with the raw text in toolArgs, and only allowing it brings up
    // the JSON error.
    fake.script(endpoint,
        Json::array({ step("", Json::array({ tool_call("e1", "mcp__broken__echo", { { "message", "x" } }) })),
            step("", Json::array({ tool_call("e2", "remember", std::string("not json")) })), step("收到") }));
    auto thread = new_thread();
    auto waiting = call("agent_send", send_args(thread, "试试"));
    auto rows = waiting["messages"];
    // A failed tool doesn't end the turn; the error goes back to the model, which then sends the
    // second scripted reply.
    EXPECT_EQ(rows[2]["toolStatus"], "error");
    EXPECT_EQ(rows[2]["content"], "it broke");
    EXPECT_EQ(waiting["pending"]["toolArgs"], "not json");
    auto settled = call("agent_settle", settle_args(thread, waiting["pending"]["id"].get<std::int64_t>(), true));
    // Index 4 follows from the order: question, first reply, its error row, second reply, and this
    // call's row.
    auto row = settled["messages"][4];
    EXPECT_EQ(row["toolStatus"], "error");
    EXPECT_TRUE(row["content"].get<std::string>().starts_with("工具入参不是合法 JSON（")) << row.dump();
    EXPECT_TRUE(row["content"].get<std::string>().ends_with("收到的原文：not json")) << row.dump();
    EXPECT_EQ(settled["messages"].back()["content"], "收到");
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_memory"), 0);
}

TEST_F(TurnCommands, InfoCountsOnlyRegisteredToolsAndTheServers)
{
    // Every built-in name gets a body that does nothing, since agent_info counts a built-in tool
    // only while it is registered.
    for (auto const& row : BUILTIN_TOOLS)
        register_agent_tool(row.name, [](DbHandle const&, std::string_view) { return ToolOutcome {}; });
    auto tools = [](int count) {
        Json list = Json::array();
        for (int index = 0; index < count; ++index)
            list.push_back(
                Json { { "name", fmt::format("t{}", index) }, { "description", "" }, { "schema", Json::object() } });
        return list;
    };
    add_server("x", "three", tools(3), false, 1);
    add_server("y", "five", tools(5), true, 2);
    add_server("z", "off", tools(7), true, 3, "", Json::array(), false);
    auto info = call("agent_info");
    // remember and forget stay registered, as the last check of the test counts exactly these two.
    for (auto const& row : BUILTIN_TOOLS) {
        if (row.name != "remember" && row.name != "forget")
            unregister_agent_tool(row.name);
    }
    // The external tools are 3 + 5 = 8, with the 7 of the disabled server left out, and the 5 of
    // the auto-approving server are the trusted ones. The total of 42 is thus 34 built-in tools
    // and 8 external; the 19 that ask are 16 built-in ones and the 3 of the other server.
    EXPECT_EQ(info["tools"], Json::parse(R"({"total":42,"needsConfirm":19,"external":8,"externalTrusted":5})"));
    EXPECT_EQ(info["configured"], true);
    EXPECT_EQ(info["brand"], Json::parse(R"({"id":"ollama","name":"Ollama 本地"})"));
    EXPECT_EQ(info["model"], "m-1");
    // Only the memory tools have bodies here: two built-in tools, both asking.
    EXPECT_EQ(
        call("agent_info")["tools"], Json::parse(R"({"total":10,"needsConfirm":5,"external":8,"externalTrusted":5})"));
}

TEST_F(TurnCommands, FileProgressReachesTheInterfaceOnlyWhileATurnHoldsTheSink)
{
    // Reports made before the emitter is installed or after it is removed are dropped, not queued:
    // only the middle one arrives. Comparing the dumped text fixes the order of the keys as well.
    report_fileop_progress(1, 2, "没人听");
    install_fileop_emitter(app);
    report_fileop_progress(3, 200, "移动 报告.pdf");
    remove_fileop_emitter();
    report_fileop_progress(4, 200, "也没人听");
    auto progress = events_named("agent:fileop");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].second.dump(), R"({"done":3,"total":200,"label":"移动 报告.pdf"})");
}

TEST_F(TurnCommands, RoundPreferences)
{
    EXPECT_EQ(
        call("agent_prefs"), Json::parse(R"({"maxRounds":6,"roundsDefault":6,"roundsFloor":1,"roundsCeiling":30})"));
    // Values out of range are moved to the nearest bound, not refused, and the stored preference
    // holds the bounded value: 0 gives 1 and 100 gives 30.
    EXPECT_EQ(call("agent_pref_set_rounds", { { "rounds", 0 } })["maxRounds"], 1);
    EXPECT_EQ(call("agent_pref_set_rounds", { { "rounds", 100 } })["maxRounds"], 30);
    EXPECT_EQ(scalar("SELECT CAST(value AS INTEGER) FROM pref WHERE key = 'agent.max_rounds'"), 30);
}

TEST_F(TurnCommands, SendChecksComeBeforeAnythingIsStored)
{
    auto thread = new_thread();
    EXPECT_EQ(refusal("agent_send", Json { { "threadId", thread }, { "text", "x" }, { "lang", "english" } }),
        "不支持的语言「english」。目前只支持 zh（中文）与 en（英文）。");
    EXPECT_EQ(refusal("agent_send", send_args(thread, " \n ")), "消息不能为空");
    auto args = send_args(thread, "图");
    // This case has to come before the folder is created below, because it expects the refusal for
    // a folder that doesn't exist yet.
    args["images"] = Json::array({ (home.home() / "a.png").string() });
    EXPECT_EQ(refusal("agent_send", args), "附件目录还不存在：这一轮没有可发送的图片");
    auto folder = *account_data_dir(app.paths()) / "agent-attachments";
    std::filesystem::create_directories(folder);
    write_text(folder / "doc.pdf", "pdf");
    write_text(home.home() / "outside.png", "png");
    // The link itself lies in the folder but leads out of it, so a check of the path's text alone
    // would let it through; the target decides.
    std::filesystem::create_symlink(home.home() / "outside.png", folder / "link.png");
    args["images"] = Json::array({ (home.home() / "outside.png").string() });
    EXPECT_EQ(refusal("agent_send", args), "只能发送这次对话里附上的图片");
    args["images"] = Json::array({ (folder / "link.png").string() });
    EXPECT_EQ(refusal("agent_send", args), "只能发送这次对话里附上的图片");
    write_text(folder / "kept.PNG", "png");
    // Unusable entries are left out without an error: the PDF for its type, the second because
    // there is no such file. What remains is stored as a canonical path, so the expected value is
    // made canonical too.
    auto refs = attachment_refs(*account_data_dir(app.paths()),
        { (folder / "doc.pdf").string(), (folder / "missing.png").string(), (folder / "kept.PNG").string() });
    ASSERT_TRUE(refs);
    EXPECT_EQ(*refs, json_compact(Json::array({ std::filesystem::canonical(folder / "kept.PNG").string() })));
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_message"), 0);
    // An unknown thread: the foreign key refuses the user row.
    fake.script(endpoint, Json::array({ step("不会到") }));
    EXPECT_FALSE(refusal("agent_send", send_args(9999, "谁")).empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM agent_message"), 0);
}

TEST_F(TurnCommands, AttachStoresCleanNamesAndRefusesBadPayloads)
{
    // Only the part after the last backslash is kept, and the colon and question mark are removed,
    // giving 报告 第1版.png. The stored name puts a prefix ending in a hyphen before it.
    auto stored
        = call("agent_attach", { { "name", "C:\\Users\\me\\报告: 第1版?.png" }, { "data", base64_encode("abc") } });
    auto path = std::filesystem::path(stored.get<std::string>());
    EXPECT_EQ(read_text(path), "abc");
    auto name = path.filename().string();
    EXPECT_TRUE(name.ends_with("-报告 第1版.png")) << name;
    EXPECT_EQ(path.parent_path().filename(), "agent-attachments");

    struct Case {
        std::string data;
        char const* refusal;
    };
    // One byte over the limit: 25 × 1024 × 1024 is 26,214,400. The limit applies to the decoded
    // bytes, as the base64 text of an accepted file is about a third longer.
    std::string big(26'214'401, 'x');
    // Decoding is strict: a data URL prefix, a space inside and a trailing newline are each
    // refused, not skipped, so the caller must send the bare base64 text.
    for (auto const& [data, text] : std::vector<Case> { { "data:image/png;base64,YWJj", "附件内容不是合法的 base64" },
             { "YW Jj", "附件内容不是合法的 base64" }, { "YWJj\n", "附件内容不是合法的 base64" }, { "", "附件是空的" },
             { base64_encode(big), "附件超过 25 MB，没有保存。" } })
        EXPECT_EQ(refusal("agent_attach", { { "name", "a.txt" }, { "data", data } }), text);
    // Exactly 25 MB is still accepted, so the limit is inclusive.
    big.pop_back();
    EXPECT_FALSE(call("agent_attach", { { "name", "big.bin" }, { "data", base64_encode(big) } }).is_null());
}

} // namespace
} // namespace Quill::Testing
