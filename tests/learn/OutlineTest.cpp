#include "LearnFixture.h"

#include "learn/NoteStore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class LearnOutline : public LearnFixture {
protected:
    std::string outline(std::int64_t topic)
    {
        return call("learn_outline", { { "topicId", topic } }).get<std::string>();
    }
    std::int64_t node(std::string const& title, std::optional<std::int64_t> parent = {}, std::string const& body = "")
    {
        return add_note(1, { { "kind", "node" }, { "title", title }, { "parentId", parent }, { "body", body } });
    }
    // The indentation of each line, in levels.
    std::vector<int> depths(std::int64_t topic)
    {
        std::vector<int> levels;
        auto text = outline(topic);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            auto line = std::string_view(text).substr(start, end - start);
            levels.push_back(static_cast<int>(line.find("- ") / 2));
            start = end + 1;
        }
        return levels;
    }
};

} // namespace

TEST_F(LearnOutline, LinesFollowTheListOrderWithTitlesAndExcerpts)
{
    EXPECT_EQ(outline(1), "");
    EXPECT_EQ(outline(4242), "");

    auto a = node("A");
    node("B");
    node("A1", a, "## 要点\n\n- 第一条\n- 第二条");
    node("", {}, "");
    node("", {}, "# 来自正文的标题\n正文");
    EXPECT_EQ(outline(1),
        "- A\n"
        "- B\n"
        "  - A1：要点 第一条 第二条\n"
        "- 无标题文档\n"
        "- 来自正文的标题：来自正文的标题 正文\n");
    // Nodes only: notes of the topic stay out.
    add_note(1, { { "title", "笔记" } });
    EXPECT_EQ(depths(1).size(), 5u);
}

TEST_F(LearnOutline, LongBodiesAreCutToEightyCharacters)
{
    std::string body(81, 'x');
    node("长", {}, body);
    node("刚好", {}, std::string(80, 'y'));
    EXPECT_EQ(outline(1), "- 长：" + std::string(80, 'x') + "…\n- 刚好：" + std::string(80, 'y') + "\n");
}

TEST_F(LearnOutline, DepthsStayFiniteForChainsCyclesAndOrphans)
{
    // A chain of twelve nodes: 0 … 9, then 9 and 9.
    std::optional<std::int64_t> parent;
    for (int i = 0; i < 12; ++i)
        parent = node(fmt::format("n{}", i), parent);
    EXPECT_EQ(depths(1), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9 }));
    EXPECT_TRUE(outline(1).ends_with(std::string(18, ' ') + "- n11\n"));

    // Two nodes that are each other's parent (written past the save's check) both stand at the cap.
    auto first = add_note(2, { { "kind", "node" }, { "title", "x" } });
    auto second = add_note(2, { { "kind", "node" }, { "title", "y" }, { "parentId", first } });
    sql(fmt::format("UPDATE learn_note SET parent_id = {} WHERE id = {}", second, first));
    EXPECT_EQ(depths(2), (std::vector<int> { 9, 9 }));

    // A child of a deleted node is an orphan one level down, and its own child one more.
    auto p = add_note(3, { { "kind", "node" }, { "title", "P" } });
    auto c = add_note(3, { { "kind", "node" }, { "title", "C" }, { "parentId", p } });
    add_note(3, { { "kind", "node" }, { "title", "G" }, { "parentId", c } });
    EXPECT_EQ(depths(3), (std::vector<int> { 0, 1, 2 }));
    call("learn_note_delete", { { "id", p } });
    EXPECT_EQ(outline(3), "  - C\n    - G\n");
}

TEST(OrphanDepth, WalksAtMostNineLevels)
{
    auto row = [](std::int64_t id, std::optional<std::int64_t> parent) {
        LearnNoteRow node;
        node.id = id;
        node.parent_id = parent;
        return node;
    };
    std::vector<LearnNoteRow> nodes = { row(1, std::nullopt), row(2, 1), row(3, 3), row(4, 40), row(5, 4) };
    EXPECT_EQ(orphan_depth(nodes, nodes[0]), 0);
    EXPECT_EQ(orphan_depth(nodes, nodes[1]), 1);
    EXPECT_EQ(orphan_depth(nodes, nodes[2]), 9); // its own parent
    EXPECT_EQ(orphan_depth(nodes, nodes[3]), 1); // a parent not in the list
    EXPECT_EQ(orphan_depth(nodes, nodes[4]), 2);
    EXPECT_EQ(orphan_depth({}, row(7, 6)), 1);
}
