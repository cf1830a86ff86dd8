// learn_overview, learn_notes, learn_read and asset_list over stores filled through their own functions.

#include "DataFixture.h"
#include "assets/Store.h"
#include "learn/MaterialStore.h"
#include "learn/NoteStore.h"
#include "learn/TopicStore.h"

#include <fmt/format.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// 2026-12-01 08:00 UTC.
constexpr std::int64_t DAY_ONE = 1'796'112'000'000;

class LearnTools : public DataFixture {
protected:
    // The migration seeds a few topics; these tests start from none.
    void SetUp() override
    {
        DataFixture::SetUp();
        auto seeded = learn_topics_query(raw());
        ASSERT_TRUE(seeded);
        for (auto const& row : *seeded)
            ASSERT_TRUE(delete_learn_topic(raw(), row.id, DAY_ONE));
    }
    std::int64_t topic(std::string const& name)
    {
        auto saved = save_learn_topic(raw(), std::nullopt, std::nullopt, name, "", "", DAY_ONE);
        EXPECT_TRUE(saved) << saved.error().to_string();
        return saved ? saved->id : 0;
    }
    std::int64_t material(std::int64_t topic_id, std::string const& title, std::string const& transcript = "")
    {
        auto saved = save_learn_material(
            raw(), std::nullopt, std::nullopt, topic_id, title, "video", "https://v.example/" + title, DAY_ONE);
        EXPECT_TRUE(saved) << saved.error().to_string();
        if (saved && !transcript.empty()) {
            EXPECT_TRUE(save_material_transcript(raw(), saved->id, transcript, DAY_ONE + 1));
        }
        return saved ? saved->id : 0;
    }
    std::int64_t note(std::int64_t topic_id, std::optional<std::int64_t> material_id, std::string const& title,
        std::string const& body, std::int64_t at, std::string const& kind = "note")
    {
        auto saved = save_learn_note(
            raw(), std::nullopt, std::nullopt, topic_id, material_id, kind, std::nullopt, title, body, at);
        EXPECT_TRUE(saved) << saved.error().to_string();
        return saved ? saved->id : 0;
    }

    ScopedTimeZone m_zone { "UTC" };
};

TEST_F(LearnTools, OverviewWithoutTopicsSaysOnlyThat)
{
    EXPECT_EQ(text("learn_overview"), "学习中心还没有分类。");
    EXPECT_EQ(text("learn_overview", { { "topic", 5 } }), "学习中心还没有分类。");
}

TEST_F(LearnTools, OverviewListsTopicsAndTheMaterialsOfOne)
{
    auto rust = topic("Rust");
    auto empty = topic("空的");
    auto first = material(rust, "ownership", "  所有权  ");
    auto second = material(rust, "lifetimes");
    auto third = material(rust, "traits");
    ASSERT_TRUE(set_learn_material_progress(raw(), first, 30, 600));
    note(rust, first, "n1", "b", DAY_ONE);
    note(rust, std::nullopt, "n2", "b", DAY_ONE);
    ASSERT_TRUE(set_learn_material_status(raw(), third, "done", DAY_ONE + 5));

    auto answer = text("learn_overview", { { "topic", std::to_string(rust) }, { "limit", 2 } });
    EXPECT_TRUE(answer.starts_with(fmt::format("分类 2 个：\n- #{} Rust（材料 3｜笔记 1｜已完成 1）\n- #{} 空的（材料 "
                                               "0｜笔记 0｜已完成 0）\n\n分类 #{} 的材料 3 份：",
        rust, empty, rust)))
        << answer;
    EXPECT_NE(answer.find(
                  fmt::format("\n- #{}《ownership》｜video｜状态 new｜进度 30/600 秒｜口播稿 7 字｜笔记 1 条", first)),
        std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with("\n…… 还有 1 份未列出\n\n看口播稿用 learn_read（kind=material，需要用户确认）。"))
        << answer;
    (void)second;

    EXPECT_TRUE(text("learn_overview", { { "topic", empty } }).ends_with("\n\n这个分类下还没有材料。"));
    EXPECT_EQ(failure("learn_overview", { { "topic", 999 } }),
        "没有编号为 999 的分类。上面列的是现有的分类，请用其中的编号、或者省略这个参数。");
}

TEST_F(LearnTools, NotesNewestFirstWithTheirPlace)
{
    auto rust = topic("Rust");
    auto video = material(rust, "ownership");
    auto older = note(rust, std::nullopt, "旧", "第一条", DAY_ONE);
    auto newer = note(rust, video, "新", std::string(200, 'x'), DAY_ONE + 86'400'000);
    note(rust, std::nullopt, "节点", "不是笔记", DAY_ONE, "node");
    EXPECT_EQ(text("learn_notes"),
        fmt::format(
            "笔记 2 条（只给正文开头，全文用 learn_read）：\n- #{}《新》[材料 #{}]｜2026-12-02：{}…\n- #{}《旧》[分类 "
            "#{}]｜2026-12-01：第一条",
            newer, video, std::string(120, 'x'), older, rust));
    EXPECT_TRUE(text("learn_notes", { { "limit", 0 } }).ends_with("\n…… 还有 1 条未列出"));
    EXPECT_EQ(text("learn_notes", { { "material", 12345 } }), "这个范围内没有笔记。");
}

TEST_F(LearnTools, ReadNotesAndMaterials)
{
    auto rust = topic("Rust");
    auto spoken = material(rust, "ownership", "\n 口播稿正文 \n");
    auto silent = material(rust, "silent");
    auto long_text = material(rust, "long", std::string(8001, 'y'));
    auto full = note(rust, std::nullopt, "笔记", "  正文  ", DAY_ONE);
    auto bare = note(rust, std::nullopt, "只有标题", " \n ", DAY_ONE);
    auto node = note(rust, std::nullopt, "节点", "节点正文", DAY_ONE, "node");

    struct Case {
        Json arguments;
        bool ok;
        std::string answer;
    };
    Case const cases[] = {
        { { { "kind", "material" }, { "id", spoken } }, true,
            fmt::format("材料 #{}《ownership》\n类型：video｜状态：new｜时长 0 秒\n\n口播稿正文", spoken) },
        { { { "kind", "material" }, { "id", silent } }, true,
            fmt::format(
                "材料 #{}《silent》还没有口播稿（转写未导入）。让用户在阅读区导入后再问，不要根据标题推测内容。",
                silent) },
        { { { "kind", "material" }, { "id", long_text } }, true,
            fmt::format(
                "材料 #{}《long》\n类型：video｜状态：new｜时长 0 秒\n\n（共 8001 字符，以下为前 8000 字符）\n\n{}",
                long_text, std::string(8000, 'y')) },
        { { { "kind", "material" }, { "id", 999 } }, false, "这份学习材料已不存在（id=999）" },
        { { { "kind", " note " }, { "id", full } }, true,
            fmt::format("笔记 #{}《笔记》\n最近修改：2026-12-01 08:00\n\n正文", full) },
        { { { "kind", "note" }, { "id", bare } }, true,
            fmt::format("笔记 #{}《只有标题》还没有正文（只有标题）。", bare) },
        { { { "kind", "note" }, { "id", node } }, true,
            fmt::format("笔记 #{}《节点》\n最近修改：2026-12-01 08:00\n\n节点正文", node) },
        { { { "kind", "note" }, { "id", 999 } }, false, "找不到 id 为 999 的笔记（可能已删除）" },
        { { { "kind", "  Note " }, { "id", full } }, false,
            "learn_read 的 kind 只能是 note 或 material，收到的是「Note」。" },
        { { { "id", full } }, false, "learn_read 的 kind 只能是 note 或 material，收到的是「」。" },
    };
    for (auto const& each : cases) {
        auto outcome = run("learn_read", each.arguments);
        EXPECT_EQ(outcome.ok, each.ok) << each.arguments.dump();
        EXPECT_EQ(outcome.text, each.answer) << each.arguments.dump();
    }
}

class AssetTools : public DataFixture {
protected:
    // Imports a file of this content as a copy in the library.
    std::int64_t import(std::string const& name, std::string const& content, std::string const& tags = "")
    {
        auto path = m_files.path() / name;
        write_text(path, content);
        auto imported = import_into(raw(), asset_library_root(),
            { .path = path.string(),
                .title = name,
                .storage = "copy",
                .origin = "",
                .license = "",
                .author = "",
                .tags = tags,
                .note = "" });
        EXPECT_TRUE(imported) << imported.error().to_string();
        return imported ? imported->asset.id : 0;
    }

    TempDir m_files;
};

TEST_F(AssetTools, ListsTotalsAndAssets)
{
    EXPECT_EQ(text("asset_list"), "素材 0 个，共 0 B（副本占库 0 B）\n\n这个范围内没有素材。");
    auto picture = import("a.png", "png bytes", "  cat, dog ");
    auto gone = import("b.txt", "text");
    auto stored = asset_load(raw(), gone);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(std::filesystem::remove(stored->path));
    auto answer = text("asset_list");
    EXPECT_TRUE(answer.starts_with("素材 2 个，共 13 B（副本占库 13 B）｜1 个文件已不在磁盘上\n按类型：")) << answer;
    EXPECT_NE(answer.find(fmt::format("\n- #{}《b.txt》｜other｜copy｜v1｜4 B｜文件不在了", gone)), std::string::npos)
        << answer;
    EXPECT_NE(
        answer.find(fmt::format("\n- #{}《a.png》｜image｜copy｜v1｜9 B｜标签：cat, dog", picture)), std::string::npos)
        << answer;
    EXPECT_TRUE(text("asset_list", { { "kind", "video" } }).ends_with("\n\n这个范围内没有素材。"));
}

TEST_F(AssetTools, SixtyOfSevenHundred)
{
    for (int index = 0; index < 700; ++index)
        import(fmt::format("f{}.txt", index), fmt::format("content {}", index));
    auto answer = text("asset_list", { { "limit", 60 } });
    EXPECT_NE(answer.find("\n\n列 60 个："), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\n…… 还有 440 个未列出")) << answer.substr(answer.size() - 100);
    EXPECT_NE(text("asset_list", { { "limit", 100 } }).find("\n\n列 60 个："), std::string::npos);
}

} // namespace
