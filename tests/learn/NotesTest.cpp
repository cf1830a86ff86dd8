#include "LearnFixture.h"

#include "common/Unicode.h"
#include "learn/NoteStore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class LearnNotes : public LearnFixture {
protected:
    std::vector<std::int64_t> ids_of(Json const& rows)
    {
        std::vector<std::int64_t> ids;
        for (auto const& row : rows)
            ids.push_back(row["id"].get<std::int64_t>());
        return ids;
    }
    std::vector<std::int64_t> listed(Json arguments) { return ids_of(call("learn_notes", std::move(arguments))); }
};

constexpr char const* CYCLE_TEXT = "不能把节点挂到它自己的子孙下面：那会让知识树变成一个圈，界面会卡死";

std::string foreign_parent_text(std::int64_t id)
{
    return fmt::format("父节点不属于这个学习分类（id={}）：知识树只能在同一个分类里长", id);
}

} // namespace

TEST_F(LearnNotes, KindsScopesAndTheFourFilters)
{
    auto material = add_material(1, "课");
    auto other_material = add_material(2, "别的课");
    clock = START + 1;
    auto free_note = add_note(1, { { "kind", " NODE x" } }); // not the word "node": a note
    clock = START + 2;
    auto bound = add_note(1, { { "materialId", material } });
    clock = START + 3;
    auto node = add_note(1, { { "kind", " NODE " } });
    clock = START + 4;
    auto elsewhere = add_note(2, { { "materialId", other_material }, { "kind", "" } });
    clock = START + 5;
    auto gone = add_note(1, {});
    call("learn_note_delete", { { "id", gone } });

    EXPECT_EQ(text(fmt::format("SELECT kind FROM learn_note WHERE id = {}", node)), "node");
    EXPECT_EQ(text(fmt::format("SELECT kind FROM learn_note WHERE id = {}", elsewhere)), "note");

    struct Case {
        Json arguments;
        std::vector<std::int64_t> ids;
    };
    Case const cases[] = {
        { { { "topicId", 1 }, { "kind", "note" } }, { bound, free_note } }, // newest first
        { { { "topicId", 1 }, { "kind", "Node\t" } }, { node } },
        { { { "topicId", 1 }, { "kind", "whatever" }, { "scope", "material" } }, { bound } },
        { { { "topicId", 1 }, { "kind", "note" }, { "scope", "standalone" } }, { free_note } },
        { { { "topicId", 1 }, { "kind", "note" }, { "scope", "Material" } }, { bound, free_note } },
        { { { "topicId", 1 }, { "kind", "note" }, { "scope", " material " } }, { bound, free_note } },
        { { { "topicId", 1 }, { "kind", "note" }, { "scope", nullptr } }, { bound, free_note } },
        { { { "materialId", material }, { "kind", "note" } }, { bound } },
        { { { "topicId", 2 }, { "materialId", material }, { "kind", "note" } }, {} },
        { { { "topicId", 2 }, { "materialId", other_material }, { "kind", "note" } }, { elsewhere } },
        { { { "kind", "" } }, { elsewhere, bound, free_note } }, // every topic
        { { { "kind", "note" }, { "scope", "material" } }, { elsewhere, bound } },
        { { { "topicId", 99 }, { "kind", "note" } }, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(listed(c.arguments), c.ids) << c.arguments.dump();

    auto row = call("learn_notes", { { "materialId", material }, { "kind", "note" } })[0];
    EXPECT_EQ(row,
        Json({ { "id", bound }, { "uid", row["uid"] }, { "topicId", 1 }, { "materialId", material }, { "kind", "note" },
            { "parentId", nullptr }, { "title", "无标题文档" }, { "body", "" }, { "sortOrder", 1 },
            { "updatedAt", START + 2 }, { "rev", 1 } }));
    EXPECT_EQ(row["uid"].get<std::string>().size(), 11u + 36u);
    EXPECT_TRUE(row["uid"].get<std::string>().starts_with("learn-note:"));
}

TEST_F(LearnNotes, ListsStopAtFiveHundredNewestRows)
{
    {
        auto connection = raw();
        connection.execute_batch("BEGIN");
        for (int i = 0; i < 510; ++i)
            connection.execute("INSERT INTO learn_note (uid, topic_id, kind, title, created_at, updated_at) "
                               "VALUES (?1, ?2, 'note', 't', ?3, ?3)",
                fmt::format("n{}", i), 1 + i % 3, i);
        connection.execute_batch("COMMIT");
    }
    auto rows = call("learn_notes", { { "kind", "note" } });
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows[0]["updatedAt"], 509);
    EXPECT_EQ(rows[499]["updatedAt"], 10);
}

TEST_F(LearnNotes, DisplayTitlesComeFromTheBodyWhileTheStoredTitleStaysEmpty)
{
    std::string const long_line(90, 'x');
    struct Case {
        std::string title;
        std::string body;
        std::string shown;
    };
    Case const cases[] = {
        { "  标题  ", "正文", "标题" },
        { "", "\n\n## 1. 第一行\n第二行", "第一行" },
        { " ", "- " + long_line, std::string(80, 'x') },
        { "", "", "无标题文档" },
        { "", "#\n> \n", "无标题文档" },
    };
    for (auto const& c : cases) {
        auto id = add_note(3, { { "title", c.title }, { "body", c.body } });
        auto rows = call("learn_notes", { { "topicId", 3 }, { "kind", "note" } });
        EXPECT_EQ(rows[0]["id"], id);
        EXPECT_EQ(rows[0]["title"], c.shown) << c.body;
        EXPECT_EQ(rows[0]["body"], c.body);
        EXPECT_EQ(text(fmt::format("SELECT title FROM learn_note WHERE id = {}", id)),
            std::string(trim_white_space(c.title)));
    }
}

TEST_F(LearnNotes, InsertRulesForParentsMaterialsAndSortOrders)
{
    auto material = add_material(1, "课");
    auto root = add_note(1, { { "kind", "node" } });
    auto child = add_note(1, { { "kind", "node" }, { "parentId", root }, { "materialId", material } });
    auto note = add_note(1, { { "parentId", root }, { "materialId", material } });
    auto second_root = add_note(1, { { "kind", "node" } });
    auto other_topic_node = add_note(2, { { "kind", "node" } });
    auto deleted_node = add_note(1, { { "kind", "node" } });
    call("learn_note_delete", { { "id", deleted_node } });

    auto connection = raw();
    auto read = [&](std::int64_t id, char const* column) {
        return *connection.query_row(fmt::format("SELECT {} FROM learn_note WHERE id = {}", column, id),
            [](Statement& row) { return row.column_optional_int64(0); });
    };
    EXPECT_EQ(read(child, "parent_id"), root);
    EXPECT_EQ(read(child, "material_id"), std::nullopt); // a node takes no material
    EXPECT_EQ(read(note, "parent_id"), std::nullopt); // a note takes no parent
    EXPECT_EQ(read(note, "material_id"), material);
    // One sequence per topic and kind, over every level of the tree.
    EXPECT_EQ(read(root, "sort_order"), 0);
    EXPECT_EQ(read(child, "sort_order"), 1);
    EXPECT_EQ(read(second_root, "sort_order"), 2);
    EXPECT_EQ(read(note, "sort_order"), 0);
    EXPECT_EQ(read(other_topic_node, "sort_order"), 0);

    for (auto parent : { other_topic_node, deleted_node, std::int64_t(4242) })
        EXPECT_EQ(
            refusal("learn_note_save",
                { { "topicId", 1 }, { "kind", "node" }, { "parentId", parent }, { "title", "x" }, { "body", "" } }),
            foreign_parent_text(parent));
    // A note's parent is dropped before anything is checked, so a foreign one is no error there.
    add_note(1, { { "parentId", other_topic_node } });
    // A topic id is not looked up.
    add_note(777, { { "kind", "node" } });
}

TEST_F(LearnNotes, ACycleThroughAChainOfAnyLengthIsRefused)
{
    // 300 nodes, each under the one before; hanging the root under the last would close a loop of 300.
    auto root = add_note(1, { { "kind", "node" } });
    auto last = root;
    for (int index = 1; index < 300; ++index)
        last = add_note(1, { { "kind", "node" }, { "parentId", last } });
    Json arguments = { { "id", root }, { "rev", 1 }, { "topicId", 1 }, { "kind", "node" }, { "parentId", last },
        { "title", "根" }, { "body", "" } };
    EXPECT_EQ(refusal("learn_note_save", arguments), CYCLE_TEXT);
    EXPECT_EQ(scalar(fmt::format("SELECT parent_id IS NULL FROM learn_note WHERE id = {}", root)), 1);

    // A loop already stored that the saved node is not on ends the walk instead of running it forever.
    auto loop_a = add_note(1, { { "kind", "node" } });
    auto loop_b = add_note(1, { { "kind", "node" }, { "parentId", loop_a } });
    sql(fmt::format("UPDATE learn_note SET parent_id = {} WHERE id = {}", loop_b, loop_a));
    arguments["parentId"] = loop_b;
    EXPECT_EQ(call("learn_note_save", arguments)["rev"], 2);
}

// Two moves saved at once, each hanging one node under the other: the later save's check must see the earlier move,
// or both pass and the tree holds a loop. The other save holds the write lock when ours begins; ours goes on (through
// its busy handler) only once the other has committed.
TEST_F(LearnNotes, TwoMovesSavedAtOnceCannotCloseALoop)
{
    auto a = add_note(1, { { "kind", "node" } });
    auto b = add_note(1, { { "kind", "node" } });
    auto other = raw();
    auto ours = raw();
    ASSERT_TRUE(other.execute_batch(
        fmt::format("BEGIN IMMEDIATE; UPDATE learn_note SET parent_id = {}, rev = rev + 1 WHERE id = {}", a, b)));
    struct Waiting {
        Connection* other;
        int calls { 0 };
    } waiting { &other };
    sqlite3_busy_handler(
        ours.raw(),
        [](void* data, int) -> int {
            auto* state = static_cast<Waiting*>(data);
            if (state->calls++ == 0) {
                EXPECT_TRUE(state->other->execute_batch("COMMIT"));
            }
            return state->calls < 1000 ? 1 : 0;
        },
        &waiting);
    auto saved = save_learn_note(ours, a, 1, 1, std::nullopt, "node", b, "A", "", START);
    EXPECT_GE(waiting.calls, 1) << "the other save held the lock";
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().to_string().find(CYCLE_TEXT), std::string::npos) << saved.error().to_string();
    EXPECT_EQ(scalar(fmt::format("SELECT parent_id IS NULL FROM learn_note WHERE id = {}", a)), 1);
}

TEST_F(LearnNotes, UpdatesGuardRevisionsParentsAndCycles)
{
    auto a = add_note(1, { { "kind", "node" }, { "title", "A" } });
    auto b = add_note(1, { { "kind", "node" }, { "parentId", a } });
    auto c = add_note(1, { { "kind", "node" }, { "parentId", b } });
    auto foreign = add_note(2, { { "kind", "node" } });
    auto note = add_note(1, { { "title", "笔记" } });

    auto save = [&](std::int64_t id, std::int64_t rev, std::optional<std::int64_t> parent, Json extra = {}) {
        Json arguments = { { "id", id }, { "rev", rev }, { "topicId", 1 }, { "kind", "node" }, { "parentId", parent },
            { "title", " 新 " }, { "body", "b" } };
        if (!extra.is_null())
            arguments.update(extra);
        return arguments;
    };
    EXPECT_EQ(refusal("learn_note_save", save(a, 1, a)), CYCLE_TEXT);
    EXPECT_EQ(refusal("learn_note_save", save(a, 1, c)), CYCLE_TEXT);
    EXPECT_EQ(refusal("learn_note_save", save(b, 1, c)), CYCLE_TEXT);
    EXPECT_EQ(scalar(fmt::format("SELECT rev FROM learn_note WHERE id = {}", a)), 1);

    // Under a node of another topic, or an id of nothing: stored, and the outline shows an orphan.
    clock = START + 10;
    EXPECT_EQ(call("learn_note_save", save(c, 1, foreign)), Json({ { "id", c }, { "rev", 2 } }));
    EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM learn_note WHERE id = {}", c)), foreign);
    EXPECT_EQ(scalar(fmt::format("SELECT updated_at FROM learn_note WHERE id = {}", c)), START + 10);
    EXPECT_EQ(text(fmt::format("SELECT title FROM learn_note WHERE id = {}", c)), "新");
    EXPECT_EQ(call("learn_note_save", save(c, 2, 999))["rev"], 3);
    // Without a parent a node becomes a root; now A may hang under C, and C no longer under B (C → A → B → C).
    EXPECT_EQ(call("learn_note_save", save(c, 3, std::nullopt))["rev"], 4);
    EXPECT_EQ(call("learn_note_save", save(a, 1, c))["rev"], 2);
    EXPECT_EQ(refusal("learn_note_save", save(c, 4, b)), CYCLE_TEXT);

    // A stored note keeps its kind, parent, topic and material whatever is sent.
    EXPECT_EQ(call("learn_note_save", save(note, 1, a, { { "topicId", 2 }, { "materialId", 5 } }))["rev"], 2);
    auto row = call("learn_notes", { { "topicId", 1 }, { "kind", "note" } })[0];
    EXPECT_EQ(row["id"], note);
    EXPECT_EQ(row["kind"], "note");
    EXPECT_EQ(row["parentId"], nullptr);
    EXPECT_EQ(row["materialId"], nullptr);
    EXPECT_EQ(row["topicId"], 1);
    EXPECT_EQ(row["title"], "新");

    sql(fmt::format("UPDATE learn_note SET rev = 5 WHERE id = {}", note));
    auto gone = add_note(1, {});
    call("learn_note_delete", { { "id", gone } });
    struct Case {
        Json arguments;
        std::string error;
    };
    Case const cases[] = {
        // Without rev: refused before the row is read, so even an id of nothing gets this text.
        { { { "id", 4242 }, { "topicId", 1 }, { "kind", "" }, { "title", "" }, { "body", "" } },
            "保存已有笔记必须带版本号（id=4242）：不带就无法判断是否已被别处改过" },
        { save(gone, 2, std::nullopt), fmt::format("这条笔记已不存在（id={}）", gone) },
        { save(4242, 1, std::nullopt), "这条笔记已不存在（id=4242）" },
        { save(note, 3, std::nullopt),
            fmt::format(
                "笔记已被别处改过（你看到的是第 3 版，现在是第 5 版）。刷新后再保存，否则会覆盖掉对方的修改（id={}）",
                note) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refusal("learn_note_save", c.arguments), c.error) << c.arguments.dump();
}

TEST_F(LearnNotes, DeletingANodeLeavesItsChildrenLive)
{
    auto parent = add_note(1, { { "kind", "node" } });
    auto child = add_note(1, { { "kind", "node" }, { "parentId", parent } });
    clock = START + 20;
    EXPECT_EQ(call("learn_note_delete", { { "id", parent } }), 1);
    EXPECT_EQ(call("learn_note_delete", { { "id", parent } }), 0);
    EXPECT_EQ(call("learn_note_delete", { { "id", 4242 } }), 0);
    EXPECT_EQ(scalar(fmt::format("SELECT rev FROM learn_note WHERE id = {}", parent)), 2);
    EXPECT_EQ(scalar(fmt::format("SELECT deleted_at FROM learn_note WHERE id = {}", parent)), START + 20);
    EXPECT_EQ(listed({ { "topicId", 1 }, { "kind", "node" } }), std::vector<std::int64_t> { child });
    EXPECT_EQ(scalar(fmt::format("SELECT parent_id FROM learn_note WHERE id = {}", child)), parent);
}
