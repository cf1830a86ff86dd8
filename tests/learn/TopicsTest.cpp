#include "LearnFixture.h"

#include "commands_decl/Gates.h"
#include "data_scope/DataScope.h"
#include "learn/Commands.h"
#include "learn/asr/Model.h"
#include "storage/MailState.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class LearnTopics : public LearnFixture { };

std::string duplicate_text(std::string const& name)
{
    return fmt::format("已经有一个叫「{}」的学习分类了：换个名字，或者直接用它", name);
}

std::string stale_text(std::string const& label, std::int64_t given, std::int64_t stored, std::int64_t id)
{
    return fmt::format(
        "{}已被别处改过（你看到的是第 {} 版，现在是第 {} 版）。刷新后再保存，否则会覆盖掉对方的修改（id={}）", label,
        given, stored, id);
}

// One call of every learning command with arguments it accepts.
struct CommandCall {
    char const* name;
    Json arguments;
};

std::vector<CommandCall> every_command()
{
    return {
        { "learn_topics", Json::object() },
        { "learn_topic_save", { { "name", "新" }, { "glyph", "" }, { "summary", "" } } },
        { "learn_topic_delete", { { "id", 1 } } },
        { "learn_topic_reorder", { { "ids", Json::array({ 1 }) } } },
        { "learn_notes", { { "kind", "note" } } },
        { "learn_note_save", { { "topicId", 1 }, { "kind", "note" }, { "title", "t" }, { "body", "" } } },
        { "learn_note_delete", { { "id", 1 } } },
        { "learn_outline", { { "topicId", 1 } } },
        { "learn_note_image", { { "name", "a.png" }, { "dataBase64", "iVBORw==" } } },
        { "learn_materials", { { "topicId", 1 } } },
        { "learn_material_get", { { "id", 1 } } },
        { "learn_material_save", { { "topicId", 1 }, { "title", "t" }, { "kind", "" }, { "source", "" } } },
        { "learn_material_status", { { "id", 1 }, { "status", "done" } } },
        { "learn_material_progress", { { "id", 1 }, { "progressSec", 1 }, { "durationSec", 2 } } },
        { "learn_material_transcript", { { "id", 1 }, { "transcript", "x" } } },
        { "learn_material_delete", { { "id", 1 } } },
        { "learn_asr_transcribe", { { "id", 1 }, { "wavPath", "/a.wav" } } },
        { "learn_asr_from_material", { { "id", 1 } } },
    };
}

} // namespace

TEST_F(LearnTopics, FreshDatabaseListsTheEightSeedsInOrderWithZeroCounts)
{
    struct Seed {
        char const* uid;
        char const* name;
        char const* glyph;
        char const* summary;
    };
    Seed const seeds[] = {
        { "learn:ai", "AI 与智能", "sparkles", "模型、代理、工具链怎么用起来" },
        { "learn:code", "编程", "flow", "语言、框架、工程实践" },
        { "learn:writing", "写作", "note", "表达、结构、风格" },
        { "learn:reading", "读书", "doc", "怎么读、书摘、笔记法" },
        { "learn:drawing", "绘画", "image", "构成、色彩、工具" },
        { "learn:money", "理财", "grid", "记账、投资、风险" },
        { "learn:language", "语言", "globe", "词汇、听说、语法" },
        { "learn:thinking", "思维方法", "cpu", "决策、模型、复盘" },
    };
    auto topics = call("learn_topics");
    ASSERT_EQ(topics.size(), std::size(seeds));
    for (std::size_t i = 0; i < std::size(seeds); ++i) {
        Json expected = { { "id", i + 1 }, { "uid", seeds[i].uid }, { "name", seeds[i].name },
            { "glyph", seeds[i].glyph }, { "summary", seeds[i].summary }, { "sortOrder", i }, { "updatedAt", 0 },
            { "rev", 1 }, { "materials", 0 }, { "notes", 0 }, { "done", 0 } };
        EXPECT_EQ(topics[i], expected); // ordered JSON: the key order is compared too
    }
}

TEST_F(LearnTopics, SaveRulesForNamesGlyphsAndRevisions)
{
    // " 编程 " is the live seed's name once trimmed; after the seed goes, the name is free again and the new topic
    // goes after the highest live sort order (7), not after the deleted seed.
    EXPECT_EQ(refusal("learn_topic_save", { { "name", " 编程 " }, { "glyph", "" }, { "summary", "" } }),
        duplicate_text("编程"));
    EXPECT_EQ(call("learn_topic_delete", { { "id", 2 } }), 1);
    EXPECT_EQ(call("learn_topic_delete", { { "id", 2 } }), 0);
    auto created = call("learn_topic_save",
        { { "name", "\u3000编程 " }, { "glyph", " \t" }, { "summary", "  要学会  " }, { "rev", 9 } });
    EXPECT_EQ(created, Json({ { "id", 9 }, { "rev", 1 } }));
    EXPECT_EQ(text("SELECT name FROM learn_topic WHERE id = 9"), "编程");
    EXPECT_EQ(text("SELECT glyph FROM learn_topic WHERE id = 9"), "sparkles");
    EXPECT_EQ(text("SELECT summary FROM learn_topic WHERE id = 9"), "要学会");
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 9"), 8);
    auto uid = text("SELECT uid FROM learn_topic WHERE id = 9");
    EXPECT_EQ(uid.size(), 6u + 36u);
    EXPECT_TRUE(uid.starts_with("learn:"));
    EXPECT_EQ(scalar("SELECT count(*) FROM learn_topic WHERE id = 9 AND created_at = updated_at"), 1);
    EXPECT_EQ(scalar("SELECT updated_at FROM learn_topic WHERE id = 9"), START);

    // Case and width make other names; renaming a topic to its own name passes its own check.
    EXPECT_EQ(call("learn_topic_save", { { "name", "ai 与智能" }, { "glyph", "cpu" }, { "summary", "" } })["rev"], 1);
    clock = START + 5;
    EXPECT_EQ(call("learn_topic_save",
                  { { "id", 1 }, { "rev", 1 }, { "name", " AI 与智能" }, { "glyph", "flow" }, { "summary", "s" } }),
        Json({ { "id", 1 }, { "rev", 2 } }));
    EXPECT_EQ(scalar("SELECT updated_at FROM learn_topic WHERE id = 1"), START + 5);
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 1"), 0);
    sql("UPDATE learn_topic SET rev = 5 WHERE id = 3");

    struct Case {
        Json arguments;
        std::string error;
    };
    Case const cases[] = {
        // Without rev the save is refused before the name (empty here, or taken) is looked at.
        { { { "id", 3 }, { "name", "" } }, "保存已有分类必须带版本号（id=3）：不带就无法判断是否已被别处改过" },
        { { { "id", 3 }, { "name", "编程" } }, "保存已有分类必须带版本号（id=3）：不带就无法判断是否已被别处改过" },
        { { { "id", 3 }, { "rev", 5 }, { "name", " \n" } }, "分类名不能为空" },
        { { { "name", "" } }, "分类名不能为空" },
        { { { "id", 3 }, { "rev", 5 }, { "name", "读书 " } }, duplicate_text("读书") },
        { { { "id", 3 }, { "rev", 3 }, { "name", "写作" } }, stale_text("学习分类", 3, 5, 3) },
        { { { "id", 2 }, { "rev", 2 }, { "name", "旧编程" } }, "要保存的学习分类已不存在（id=2）" },
        { { { "id", 3 }, { "rev", 5 } },
            "invalid args `name` for command `learn_topic_save`: command "
            "learn_topic_save missing required key name" },
    };
    for (auto const& c : cases) {
        auto arguments = c.arguments;
        if (arguments.contains("name")) {
            arguments["glyph"] = "";
            arguments["summary"] = "";
        }
        EXPECT_EQ(refusal("learn_topic_save", arguments), c.error) << c.arguments.dump();
    }
    EXPECT_EQ(scalar("SELECT rev FROM learn_topic WHERE id = 3"), 5);
    EXPECT_EQ(text("SELECT name FROM learn_topic WHERE id = 3"), "写作");
    EXPECT_EQ(call("learn_topic_save",
                  { { "id", 3 }, { "rev", 5 }, { "name", "写作" }, { "glyph", "" }, { "summary", "" } })["rev"],
        6);
}

TEST_F(LearnTopics, TwoWritersOfOneNameMeetTheUniqueIndex)
{
    // The name check and the insert share no transaction: a name that slips past the check is stopped by the
    // index, and the refusal is SQLite's text.
    sql("CREATE TRIGGER sneak BEFORE INSERT ON learn_topic WHEN NEW.name = '并发' BEGIN "
        "INSERT INTO learn_topic (uid, name, created_at, updated_at) VALUES ('other', '并发', 0, 0); END");
    auto refused = refusal("learn_topic_save", { { "name", "并发" }, { "glyph", "" }, { "summary", "" } });
    EXPECT_TRUE(refused.starts_with("数据库错误：")) << refused;
    EXPECT_EQ(scalar("SELECT count(*) FROM learn_topic WHERE name = '并发'"), 0);
}

TEST_F(LearnTopics, ReorderUsesUpPositionsOfRepeatsAndIgnoresUnknownIds)
{
    sql("UPDATE learn_topic SET updated_at = 77");
    EXPECT_EQ(call("learn_topic_reorder", { { "ids", Json::array({ 5, 3, 5, 9 }) } }), 2);
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 5"), 0);
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 3"), 1);
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 1"), 0); // not listed: kept
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 8"), 7);
    EXPECT_EQ(scalar("SELECT count(*) FROM learn_topic WHERE rev <> 1 OR updated_at <> 77"), 0);
    EXPECT_EQ(call("learn_topic_reorder", { { "ids", Json::array() } }), 0);

    // A deleted topic keeps its place; the order of the list follows sort order, then id.
    call("learn_topic_delete", { { "id", 4 } });
    EXPECT_EQ(call("learn_topic_reorder", { { "ids", Json::array({ 4, 8, 2 }) } }), 2);
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 4"), 3);
    auto topics = call("learn_topics");
    std::vector<std::int64_t> order;
    for (auto const& topic : topics)
        order.push_back(topic["id"].get<std::int64_t>());
    EXPECT_EQ(order, (std::vector<std::int64_t> { 1, 5, 3, 8, 2, 6, 7 }));

    // All or nothing: a failure on the second topic leaves the first one where it was.
    sql("CREATE TRIGGER block BEFORE UPDATE OF sort_order ON learn_topic WHEN NEW.id = 6 BEGIN "
        "SELECT RAISE(ABORT, 'blocked'); END");
    EXPECT_EQ(refusal("learn_topic_reorder", { { "ids", Json::array({ 7, 6 }) } }), "数据库错误：blocked");
    EXPECT_EQ(scalar("SELECT sort_order FROM learn_topic WHERE id = 7"), 6);
}

TEST_F(LearnTopics, CountsTakeLiveRowsOfTheirKindOnly)
{
    auto topic = add_topic("计数");
    auto material = add_material(topic, "课");
    auto done = add_material(topic, "完");
    call("learn_material_status", { { "id", done }, { "status", "done" } });
    auto gone = add_material(topic, "删");
    call("learn_material_delete", { { "id", gone } });
    add_material(1, "别的分类");

    add_note(topic, { { "title", "一" } });
    add_note(topic, { { "title", "二" } });
    add_note(topic, { { "title", "材料上的" }, { "materialId", material } });
    add_note(topic, { { "title", "节点" }, { "kind", "node" } });
    call("learn_note_delete", { { "id", add_note(topic, { { "title", "删" } }) } });

    auto topics = call("learn_topics");
    auto const& row = topics.back();
    EXPECT_EQ(row["id"], topic);
    EXPECT_EQ(row["materials"], 2);
    EXPECT_EQ(row["notes"], 2);
    EXPECT_EQ(row["done"], 1);
    EXPECT_EQ(topics[0]["materials"], 1);
    EXPECT_EQ(topics[0]["notes"], 0);
}

TEST_F(LearnTopics, EveryCommandRefusesTheGuestScopeAndAMissingDatabase)
{
    set_active_account_id(std::nullopt);
    for (auto const& command : every_command())
        EXPECT_EQ(refusal(command.name, command.arguments), NOT_SIGNED_IN) << command.name;
    set_active_account_id(GUEST_ACCOUNT_ID);
    for (auto const& command : every_command())
        EXPECT_EQ(refusal(command.name, command.arguments), NOT_SIGNED_IN) << command.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM learn_topic"), 8);
    EXPECT_EQ(scalar("SELECT rev FROM learn_topic WHERE id = 1"), 1);

    // Signed in without a database: every command but the picture store needs one.
    set_active_account_id("acct1");
    app.state<MailState>()->set_db(nullptr);
    for (auto const& command : every_command()) {
        if (std::string_view(command.name) == "learn_note_image")
            continue;
        EXPECT_EQ(refusal(command.name, command.arguments), DB_NOT_INITIALISED) << command.name;
    }
}

namespace {

// A speech model folder with both files, so that the transcription passes its model check and reaches its task.
std::filesystem::path g_failing_asr_folder;

void register_with_failing_tasks(CommandRegistry& registry)
{
    register_learn_commands(registry,
        { .task_probe = [] { throw std::runtime_error("probe"); }, .asr_resource_folder = g_failing_asr_folder });
}

class LearnTaskFailure : public CommandFixture {
protected:
    LearnTaskFailure()
        : CommandFixture({ register_with_failing_tasks })
    {
    }
    void SetUp() override
    {
        g_failing_asr_folder = m_asr.path();
        auto model = sense_voice_dir(m_asr.path());
        std::filesystem::create_directories(model);
        write_text(model / "model.int8.onnx", "x");
        write_text(model / "tokens.txt", "x");
        CommandFixture::SetUp();
        set_active_account_id("acct1");
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    TempDir m_asr;
};

} // namespace

TEST_F(LearnTaskFailure, AnAbnormalEndIsAnsweredWithTheCommandsPrefix)
{
    std::map<std::string, std::string> const prefixes = {
        { "learn_topics", "读取学习分类失败：" },
        { "learn_topic_save", "保存学习分类失败：" },
        { "learn_topic_delete", "删除学习分类失败：" },
        { "learn_topic_reorder", "保存学习分类顺序失败：" },
        { "learn_notes", "读取笔记失败：" },
        { "learn_note_save", "保存笔记失败：" },
        { "learn_note_delete", "删除笔记失败：" },
        { "learn_outline", "整理知识树失败：" },
        { "learn_note_image", "保存图片失败：" },
        { "learn_materials", "读取学习材料失败：" },
        { "learn_material_get", "读取学习材料失败：" },
        { "learn_material_save", "保存学习材料失败：" },
        { "learn_material_status", "更新学习状态失败：" },
        { "learn_material_progress", "保存学习进度失败：" },
        { "learn_material_transcript", "保存口播稿失败：" },
        { "learn_material_delete", "删除学习材料失败：" },
        { "learn_asr_transcribe", "转写失败：" },
        { "learn_asr_from_material", "转写任务失败：" },
    };
    // All but learn_asr_ready, which runs no task.
    EXPECT_EQ(registry.size(), prefixes.size() + 1);
    for (auto const& command : every_command()) {
        auto answer = refusal(command.name, command.arguments);
        auto prefix = prefixes.at(command.name);
        EXPECT_TRUE(answer.starts_with(prefix) && answer.size() > prefix.size()) << command.name << ": " << answer;
    }
}
