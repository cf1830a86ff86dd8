// Long-term memories: normalisation and keys, the settings commands, the tool bodies and two writers of one
// sentence at once.
#include "agent/Memory.h"
#include "agent/Commands.h"
#include "common/SyncDirty.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class Memory : public CommandFixture {
protected:
    Memory()
        : CommandFixture({ register_agent_commands })
    {
    }

    Connection guarded() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, true)); }
};

} // namespace

TEST(MemoryKey, NormalisationAndKeys)
{
    struct Case {
        std::string text;
        std::string body;
        std::string key;
    };
    Case const cases[] = {
        { " Likes   Green\tTea ", "Likes Green Tea", "likes green tea" },
        // Full lower-casing: a capital sigma ending a word becomes the final sigma.
        { "ΟΔΟΣ", "ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2" },
        { "ΣΟΦΟΣ ΑΝΘΡΩΠΟΣ", "ΣΟΦΟΣ ΑΝΘΡΩΠΟΣ",
            "\u03c3\u03bf\u03c6\u03bf\u03c2 \u03b1\u03bd\u03b8\u03c1\u03c9\u03c0\u03bf\u03c2" },
        { "喜欢绿茶！！", "喜欢绿茶！！", "喜欢绿茶" },
        { "Tea?!.,;", "Tea?!.,;", "tea" },
        // The removal of marks stops at the blank, which is trimmed afterwards.
        { "用中文回答。 .", "用中文回答。 .", "用中文回答。" },
        { "...leading stays", "...leading stays", "...leading stays" },
        { "in,ner. marks", "in,ner. marks", "in,ner. marks" },
    };
    for (auto const& item : cases) {
        auto body = normalize_memory_body(item.text);
        EXPECT_EQ(body, item.body) << item.text;
        EXPECT_EQ(memory_dedupe_key(body), item.key) << item.text;
    }
}

TEST_F(Memory, SaveValidatesAndMatches)
{
    auto connection = guarded();
    struct Refusal {
        std::string text;
        std::string error;
    };
    Refusal const refusals[] = {
        { " \u3000\n\t", "记忆内容不能为空" },
        { "。！？.", "记忆内容不能只有标点" },
        { repeated("字", 301), "一条记忆最多 300 字符（现在 301 字符）。更长的内容适合存成文档。" },
        // Counted after white space collapses.
        { repeated("a", 150) + "      " + repeated("b", 150),
            "一条记忆最多 300 字符（现在 301 字符）。更长的内容适合存成文档。" },
    };
    for (auto const& item : refusals) {
        auto saved = save_agent_memory(connection, item.text, "user", 10);
        ASSERT_FALSE(saved) << item.text;
        EXPECT_EQ(saved.error().to_string(), item.error);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_memory"), 0);

    auto chinese = save_agent_memory(connection, repeated("字", 300), "user", 10);
    ASSERT_TRUE(chinese);
    EXPECT_TRUE(chinese->created);

    auto first = *save_agent_memory(connection, "Prefers Dark Mode!!", "user", 20);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.memory.body, "Prefers Dark Mode!!");
    auto again = *save_agent_memory(connection, "  prefers dark   mode", "agent", 30);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.memory.id, first.memory.id);
    EXPECT_EQ(again.memory.body, "Prefers Dark Mode!!");
    EXPECT_EQ(again.memory.source, "user");
    EXPECT_EQ(again.memory.created_at, 20);
    EXPECT_EQ(again.memory.updated_at, 30);

    auto reply = remember_agent_memory(*handle, "prefers dark mode。");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(
        reply.text, fmt::format("这条以前就记过了（#{}），已把它排到最新。原文：Prefers Dark Mode!!", first.memory.id));
    reply = remember_agent_memory(*handle, "住在 杭州");
    EXPECT_TRUE(reply.ok);
    auto id = scalar("SELECT MAX(id) FROM agent_memory");
    EXPECT_EQ(reply.text, fmt::format("已记住 #{}：住在 杭州", id));
    reply = remember_agent_memory(*handle, "？");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, "记忆内容不能只有标点");

    reply = forget_agent_memory(*handle, id);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text, fmt::format("已删掉 #{}：住在 杭州", id));
    reply = forget_agent_memory(*handle, id);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(
        reply.text, fmt::format("没有 #{} 这条记忆。用 list_notes 之类看不到记忆；编号来自系统提示词里那一段。", id));
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Memory, SettingsCommands)
{
    auto empty = call("agent_memory_list");
    EXPECT_EQ(empty.dump(), R"({"memories":[],"injected":0,"maxItems":40,"maxBody":300})");
    EXPECT_EQ(call("agent_memory_clear"), 0);
    EXPECT_EQ(call("agent_memory_delete", { { "id", 7 } }), 0);

    auto added = call("agent_memory_add", { { "body", "  早上喝咖啡 " } });
    EXPECT_EQ(added["body"], "早上喝咖啡");
    EXPECT_EQ(added["source"], "user");
    std::vector<std::string> keys;
    for (auto const& [key, value] : added.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "body", "source", "createdAt", "updatedAt" }));
    EXPECT_EQ(refusal("agent_memory_add", { { "body", "  " } }), "记忆内容不能为空");
    EXPECT_NE(refusal("agent_memory_add", { { "body", 5 } }), "");
    EXPECT_NE(refusal("agent_memory_delete", { { "id", "x" } }), "");

    auto connection = raw();
    ASSERT_TRUE(connection.execute_batch("BEGIN"));
    for (int i = 0; i < 54; ++i) {
        // Equal stamps in pairs: the higher id is listed first.
        ASSERT_TRUE(connection.execute("INSERT INTO agent_memory (body, dedupe, source, created_at, updated_at) "
                                       "VALUES (?1, ?1, 'agent', 1, ?2)",
            fmt::format("m{}", i), std::int64_t(i / 2)));
    }
    ASSERT_TRUE(connection.execute_batch("COMMIT"));
    auto listed = call("agent_memory_list");
    EXPECT_EQ(listed["memories"].size(), 55u);
    EXPECT_EQ(listed["injected"], 40);
    EXPECT_EQ(listed["memories"][0]["body"], "早上喝咖啡");
    EXPECT_EQ(listed["memories"][1]["body"], "m53");
    EXPECT_EQ(listed["memories"][2]["body"], "m52");

    EXPECT_EQ(call("agent_memory_delete", { { "id", added["id"] } }), 1);
    EXPECT_EQ(call("agent_memory_clear"), 54);
    EXPECT_FALSE(take_sync_dirty());
}

TEST_F(Memory, OneSentenceFromTwoThreadsAtOnce)
{
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(raw().execute("DELETE FROM agent_memory"));
        ToolOutcome outcomes[2];
        std::thread writers[2];
        for (int i = 0; i < 2; ++i)
            writers[i] = std::thread([&, i] { outcomes[i] = remember_agent_memory(*handle, "每周五下午开周会"); });
        for (auto& writer : writers)
            writer.join();
        EXPECT_TRUE(outcomes[0].ok) << outcomes[0].text;
        EXPECT_TRUE(outcomes[1].ok) << outcomes[1].text;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_memory"), 1);
        EXPECT_NE(outcomes[0].text.starts_with("已记住"), outcomes[1].text.starts_with("已记住"));
    }
}
