// Threads and messages over a migrated database: titles, stamps, the list order, deletion and pending rows, read
// back through the thread commands exactly as the interface calls them.
#include "agent/Conversation.h"
#include "agent/Commands.h"
#include "common/SyncDirty.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Registers the agent commands with the base fixture. The helpers split the work: threads are made
// and titles read through the commands, while messages go straight to insert_agent_message, which
// lets a test choose the clock.
class Conversation : public CommandFixture {
protected:
    Conversation()
        : CommandFixture({ register_agent_commands })
    {
    }

    Connection guarded() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, true)); }

    std::int64_t new_thread() { return call("agent_thread_new")["id"].get<std::int64_t>(); }

    // Stores one message at the given clock time and returns its id. A failure is recorded but
    // doesn't stop the test; the id is then 0.
    std::int64_t write(std::int64_t thread, NewAgentMessage const& message, std::int64_t now = 1'000)
    {
        auto connection = guarded();
        auto id = insert_agent_message(connection, thread, message, now);
        EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
        return id.value_or(0);
    }

    std::string title_of(std::int64_t thread)
    {
        return call("agent_thread_messages", { { "threadId", thread } })["thread"]["title"].get<std::string>();
    }
};

} // namespace

TEST_F(Conversation, TitleFromFirstUserLine)
{
    std::string forty(40, 'x');
    struct Case {
        std::string text;
        std::string title;
    };
    // The title is the first line that isn't blank, trimmed, and holds at most 40 characters
    // before `…` is added. Forty `x` stay whole and a 41st character brings the cut. The limit
    // counts characters, not bytes: the long Chinese row has 41 characters, three bytes each in
    // UTF-8, and keeps the first 40.
    Case const cases[] = {
        { "\n \t\n  Hello world  \nsecond line", "Hello world" },
        { "  \r\n\r\n第一行\r\n", "第一行" },
        { forty, forty },
        { forty + "y", forty + "…" },
        { "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一",
            "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…" },
        { " \n\t\n", "" },
    };
    for (auto const& item : cases)
        EXPECT_EQ(thread_title_from_text(item.text), item.title) << item.text;

    // A blank first message leaves the thread untitled; the next one titles it; later ones never rename it, and
    // assistant and tool rows never title it.
    auto thread = new_thread();
    write(thread, { .role = "assistant", .content = "assistant text" });
    write(thread, { .role = "user", .content = "   \n  " });
    EXPECT_EQ(title_of(thread), "");
    write(thread, { .role = "tool", .content = "tool text", .call_id = "c", .tool_name = "t", .tool_status = "ok" });
    EXPECT_EQ(title_of(thread), "");
    write(thread, { .role = "user", .content = "第一个标题" });
    write(thread, { .role = "user", .content = "第二个标题" });
    EXPECT_EQ(title_of(thread), "第一个标题");
    // Creating a thread and storing messages must not mark anything for sync.
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Conversation, StampsOrderTheListWhateverTheClock)
{
    auto connection = guarded();
    auto first = new_thread();
    auto second = new_thread();
    auto stamp_of = [&](std::int64_t thread) {
        return scalar(fmt::format("SELECT updated_at FROM agent_thread WHERE id = {}", thread));
    };
    // A clock that stands still, then goes back: every write still moves its thread to the head.
    auto base = std::max(stamp_of(first), stamp_of(second));
    // The new stamp is the clock or one more than the highest stamp of any thread, whichever is
    // larger. With the clock held at base, `first` gets base + 1 and `second` base + 2, although
    // its own stamp was no higher than base. With the clock behind, `first` still gets base + 3.
    write(first, { .role = "user", .content = "a" }, base);
    EXPECT_EQ(stamp_of(first), base + 1);
    write(second, { .role = "assistant", .content = "b" }, base);
    EXPECT_EQ(stamp_of(second), base + 2);
    write(first, { .role = "tool", .content = "c", .tool_status = "ok" }, base - 86'400'000);
    EXPECT_EQ(stamp_of(first), base + 3);
    auto listed = call("agent_threads");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], first);
    EXPECT_EQ(listed[1]["id"], second);
    EXPECT_EQ(listed[0]["messageCount"], 2);
    // A clock ahead of every stamp is taken as it is.
    write(second, { .role = "user", .content = "d" }, base + 1'000'000);
    EXPECT_EQ(stamp_of(second), base + 1'000'000);

    // The largest stamp saturates instead of overflowing.
    auto max = std::numeric_limits<std::int64_t>::max();
    // The stamp is set directly to reach the limit. One more than this maximum would overflow a
    // signed 64-bit integer, so next_thread_stamp must return the maximum again.
    ASSERT_TRUE(connection.execute("UPDATE agent_thread SET updated_at = ?1 WHERE id = ?2", max, first));
    EXPECT_EQ(*next_thread_stamp(connection, 5), max);
}

TEST_F(Conversation, ListHoldsAHundredNewestFirst)
{
    auto connection = raw();
    ASSERT_TRUE(connection.execute_batch("BEGIN"));
    // With whole-number division, 149 and 150 both get stamp 75, and 51 and 52 both get 26. A
    // hundred rows counted down from 150 end at 51, so the limit doesn't split a pair.
    for (int i = 1; i <= 150; ++i) {
        // Pairs share a stamp: the larger id comes first among equals.
        ASSERT_TRUE(connection.execute("INSERT INTO agent_thread (uid, title, created_at, updated_at) VALUES (?1, "
                                       "?2, ?3, ?3)",
            fmt::format("uid-{}", i), fmt::format("t{}", i), std::int64_t((i + 1) / 2)));
    }
    ASSERT_TRUE(connection.execute_batch("COMMIT"));
    auto listed = call("agent_threads");
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed[0]["title"], "t150");
    EXPECT_EQ(listed[1]["title"], "t149");
    EXPECT_EQ(listed[99]["title"], "t51");
    // The three titles above wouldn't show a swap in the middle, so every pair of neighbours is
    // checked: stamps fall, and among equal stamps ids fall.
    for (std::size_t i = 1; i < listed.size(); ++i) {
        auto before = listed[i - 1], after = listed[i];
        EXPECT_TRUE(before["updatedAt"] > after["updatedAt"]
            || (before["updatedAt"] == after["updatedAt"] && before["id"] > after["id"]));
    }
    // The dumped text is compared, not the parsed value, so the order of the keys is fixed too.
    EXPECT_EQ(listed[0].dump(), R"({"id":150,"title":"t150","createdAt":75,"updatedAt":75,"messageCount":0})");
}

TEST_F(Conversation, NewThreadAndDeletion)
{
    auto created = call("agent_thread_new");
    EXPECT_EQ(created["title"], "");
    EXPECT_EQ(created["messageCount"], 0);
    EXPECT_EQ(created["createdAt"], created["updatedAt"]);
    auto uid = raw().query_row("SELECT uid FROM agent_thread", [](Statement& row) { return row.column_text(0); });
    ASSERT_TRUE(uid);
    // A UUID in text form has 36 characters, and the one at index 14 is its version digit, here 4
    // for a random UUID.
    EXPECT_EQ(uid->size(), 36u);
    EXPECT_EQ((*uid)[14], '4');

    auto thread = created["id"].get<std::int64_t>();
    write(thread, { .role = "user", .content = "hello" });
    write(thread, { .role = "assistant", .content = "hi" });
    // The result counts threads, not messages: two messages go with this one and the answer is
    // still 1. Deleting again gives 0 and no error, whereas reading a deleted thread is refused.
    EXPECT_EQ(call("agent_thread_delete", { { "threadId", thread } }), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_message"), 0);
    EXPECT_EQ(call("agent_thread_delete", { { "threadId", thread } }), 0);
    EXPECT_EQ(refusal("agent_thread_messages", { { "threadId", thread } }),
        fmt::format("找不到这条会话（id={}），可能已被删除", thread));
    // A message for a deleted thread fails on the foreign key and leaves nothing behind.
    auto connection = guarded();
    EXPECT_FALSE(insert_agent_message(connection, thread, { .role = "user", .content = "late" }, 5));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_message"), 0);

    EXPECT_NE(refusal("agent_thread_messages"), "");
    EXPECT_NE(refusal("agent_thread_delete", { { "threadId", "1" } }), "");
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Conversation, PendingToolRowAndItsSettling)
{
    auto thread = new_thread();
    auto connection = guarded();
    StoredCall call_one { "call_1", "create_note", R"({"body":"x"})" };
    write(thread, { .role = "user", .content = "记一下" });
    auto calls = stored_calls_json({ call_one });
    write(thread, { .role = "assistant", .content = "", .calls = *calls, .reasoning = "  \n" });
    // A tool call waits for its answer as a row of its own with status `pending`. The view lists
    // that row among the messages and repeats it under `pending`, until update_tool_status settles
    // it and the field becomes null.
    auto pending = *store_tool_message(connection, thread, call_one, "pending", "");

    auto view = call("agent_thread_messages", { { "threadId", thread } });
    ASSERT_EQ(view["messages"].size(), 3u);
    EXPECT_EQ(view["pending"]["id"], pending);
    EXPECT_EQ(view["pending"]["toolStatus"], "pending");
    EXPECT_EQ(view["pending"]["calls"], Json::array());
    EXPECT_EQ(view["stopped"], nullptr);
    EXPECT_EQ(view["messages"][1]["calls"][0]["args"], R"({"body":"x"})");
    EXPECT_EQ(view["messages"][0]["callId"], nullptr);
    std::vector<std::string> keys;
    for (auto const& [key, value] : view["messages"][2].items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "role", "content", "calls", "callId", "toolName", "toolArgs", "toolStatus", "createdAt" }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_message WHERE reasoning IS NULL"), 3);

    // A row can be settled only as ok, error or denied. Setting it to `pending` again is refused,
    // and the match is exact, so `OK` fails as well.
    for (auto status : { "pending", "OK", "", "done" }) {
        auto refused = update_tool_status(connection, pending, status, "x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), fmt::format("工具状态只能是 ok / error / denied，收到 {}", status));
    }
    EXPECT_TRUE(update_tool_status(connection, pending, "denied", "用户拒绝了"));
    view = call("agent_thread_messages", { { "threadId", thread } });
    EXPECT_EQ(view["pending"], nullptr);
    EXPECT_EQ(view["messages"][2]["toolStatus"], "denied");
    EXPECT_EQ(view["messages"][2]["content"], "用户拒绝了");
    // An id naming no tool row changes nothing and is no error.
    EXPECT_TRUE(update_tool_status(connection, pending - 1, "ok", "changed"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_message WHERE content = 'changed'"), 0);

    auto result = thread_view_to_result(*load_thread_view(*handle, thread, AgentStopReason::Rounds));
    EXPECT_EQ(Json(result)["stopped"], "rounds");
}

TEST_F(Conversation, StoredColumnsReadLeniently)
{
    auto thread = new_thread();
    // An image list that is empty, even with blanks around it, is stored as NULL, so only the
    // third row keeps its text.
    write(thread, { .role = "user", .content = "a", .images = "  [] " });
    write(thread, { .role = "user", .content = "b", .images = "" });
    write(thread, { .role = "user", .content = "c", .images = R"(["/x.png"])" });
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_message WHERE images IS NULL"), 2);

    struct Case {
        std::optional<std::string> calls;
        std::vector<StoredCall> expected;
    };
    std::vector<StoredCall> one { { "i", "n", "{}" } };
    // Unreadable input gives an empty list here, not an error. A call may be an object, where
    // extra keys are ignored, or a three-element array in the order id, name, args. `args` must be
    // text, so the object `{}` in the last row isn't accepted.
    Case const cases[] = {
        { std::nullopt, {} },
        { "[]", {} },
        { "null", {} },
        { R"({"id":"i","name":"n","args":"{}"})", {} },
        { "not json", {} },
        { R"([{"id":"i","name":"n","args":"{}","extra":1}])", one },
        { R"([["i","n","{}"]])", one },
        { R"([["i","n"]])", {} },
        { R"([{"id":"i","name":"n","args":{}}])", {} },
    };
    for (auto const& item : cases) {
        auto read = read_stored_calls(item.calls);
        EXPECT_EQ(read, item.expected) << item.calls.value_or("NULL");
    }
    EXPECT_EQ(stored_calls_json({}), std::nullopt);
    // `args` is itself JSON text kept inside JSON, so its quotes are escaped a second time: `\"`
    // in the arguments becomes `\\\"` in the column.
    EXPECT_EQ(*stored_calls_json({ { "c1", "t", R"({"a":"b \"q\""})" } }),
        R"([{"id":"c1","name":"t","args":"{\"a\":\"b \\\"q\\\"\"}"}])");
    // One element that isn't text empties the whole list; the `a` before it isn't kept.
    EXPECT_EQ(read_stored_images(R"(["a", 1])"), std::vector<std::string>());
    EXPECT_EQ(read_stored_images(R"(["a","b"])"), (std::vector<std::string> { "a", "b" }));

    // Rows of any shape never fail the view.
    ASSERT_TRUE(
        raw().execute("UPDATE agent_message SET calls = '{oops', images = '[1,2]' WHERE thread_id = ?1", thread));
    auto view = call("agent_thread_messages", { { "threadId", thread } });
    EXPECT_EQ(view["messages"].size(), 3u);
    EXPECT_EQ(view["messages"][0]["calls"], Json::array());
}
