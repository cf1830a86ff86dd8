#include "LearnFixture.h"

#include "learn/MaterialStore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class LearnMaterials : public LearnFixture {
protected:
    Json save(Json arguments)
    {
        Json full = { { "topicId", 1 }, { "title", "" }, { "kind", "" }, { "source", "" } };
        full.update(arguments);
        return call("learn_material_save", full);
    }
    std::string refused_save(Json arguments)
    {
        Json full = { { "topicId", 1 }, { "title", "" }, { "kind", "" }, { "source", "" } };
        full.update(arguments);
        return refusal("learn_material_save", full);
    }
    Json get(std::int64_t id) { return call("learn_material_get", { { "id", id } }); }
    std::string column(std::int64_t id, char const* name)
    {
        return text(fmt::format("SELECT CAST({} AS TEXT) FROM learn_material WHERE id = {}", name, id));
    }
};

std::string missing_text(std::int64_t id)
{
    return fmt::format("这份学习材料已不存在（id={}）", id);
}

} // namespace

TEST(TitleFromSource, NamesOfAddressesAndPaths)
{
    std::string const long_name(100, 'n');
    struct Case {
        std::string source;
        std::string name;
    };
    Case const cases[] = {
        { " https://example.com/talks/intro.mp4?t=30 ", "intro" },
        { "https://example.com/", "example.com" },
        { "https://example.com", "example.com" },
        { "https://www.bilibili.com/v/BV1/?p=1", "www.bilibili.com" },
        { "HTTPS://example.com/a/b/", "b" },
        { "http://h/a/b//", "b" },
        { "http://h/#top", "h" },
        { "http://h/x.tar.gz#part", "x.tar" },
        { "http://h/page.html?next=http://o/z.mp4", "page" }, // a second "://" ends the address
        { "http://", "未命名材料" },
        { "https:// ", "未命名材料" },
        { "ftp://h/a.txt", "a" }, // not http(s): a path
        { "/data/课程/第3课 复习.mov", "第3课 复习" },
        { "C:\\lessons\\notes.txt", "notes" },
        { "report.final.backup", "report.final.backup" },
        { ".profile", ".profile" },
        { "a.b c", "a.b c" }, // white space in the extension keeps it
        { "notes.txt?raw=1#x", "notes" },
        { "dir/", "dir" },
        { "///", "///" },
        { "?x", "未命名材料" },
        { " \t\u3000", "未命名材料" },
        { "", "未命名材料" },
        { "/files/" + long_name + ".mp4", std::string(80, 'n') },
        { "/files/" + std::string(79, 'n') + "课程.mp4", std::string(79, 'n') + "课" },
        { "/files/bad\xff.txt", "bad\xEF\xBF\xBD" },
        // Addresses and paths as Debian's own documentation names them.
        { "https://www.apache.org/licenses/LICENSE-2.0", "LICENSE-2" },
        { "http://www.redellipse.net/code/downloads/fortune-mod-1.99.1.tar.gz", "fortune-mod-1.99.1.tar" },
        { "http://clio.rice.edu/cwsdpmi/.", "." },
        { "/usr/share/doc/libetonyek-0.1-1/changelog.Debian.amd64.gz", "changelog.Debian.amd64" },
        { "/usr/lib/x86_64-linux-gnu/libgdk-3.so.0.2406.32", "libgdk-3.so.0.2406" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(title_from_source(c.source), c.name) << c.source;
}

TEST(LearnTextClip, KeepsEightThousandCharactersAndNamesTheLength)
{
    std::string exact;
    for (int i = 0; i < 8000; ++i)
        exact += i % 2 ? "字" : "a";
    EXPECT_EQ(learn_text_clip(exact), exact);
    std::string longer = exact;
    for (int i = 0; i < 1000; ++i)
        longer += "文";
    EXPECT_EQ(learn_text_clip(longer), "（共 9000 字符，以下为前 8000 字符）\n\n" + exact);
    EXPECT_EQ(learn_text_clip(""), "");
}

TEST_F(LearnMaterials, SaveStoresTrimmedValuesAndTitlesFromTheSource)
{
    std::string const title_200(200, 't');
    struct Case {
        Json arguments;
        std::string title;
        std::string kind;
        std::string source;
    };
    Case const cases[] = {
        { { { "title", "  课程一  " }, { "kind", " PDF " } }, "课程一", "pdf", "" },
        { { { "title", title_200 }, { "kind", "ebook" } }, title_200, "article", "" },
        { { { "source", " https://example.com/talks/intro.mp4?t=30 " }, { "kind", "Video" } }, "intro", "video",
            "https://example.com/talks/intro.mp4?t=30" },
        { { { "source", "/data/课程/第3课 复习.mov" }, { "kind", "audio" } }, "第3课 复习", "audio",
            "/data/课程/第3课 复习.mov" },
        { { { "source", "https://www.bilibili.com/v/BV1/?p=1" }, { "kind", "FILE" } }, "www.bilibili.com", "file",
            "https://www.bilibili.com/v/BV1/?p=1" },
        { { { "source", "/x/" + std::string(90, 'y') + ".pdf" } }, std::string(80, 'y'), "article",
            "/x/" + std::string(90, 'y') + ".pdf" },
        { { { "source", "  " } }, "未命名材料", "article", "" },
    };
    for (auto const& c : cases) {
        auto saved = save(c.arguments);
        EXPECT_EQ(saved["rev"], 1);
        auto id = saved["id"].get<std::int64_t>();
        EXPECT_EQ(column(id, "title"), c.title) << c.arguments.dump();
        EXPECT_EQ(column(id, "kind"), c.kind) << c.arguments.dump();
        EXPECT_EQ(column(id, "source"), c.source) << c.arguments.dump();
    }

    auto id = save({ { "title", "课" }, { "kind", "video" }, { "rev", 9 } })["id"].get<std::int64_t>();
    auto material = get(id);
    auto uid = material["uid"].get<std::string>();
    EXPECT_TRUE(uid.starts_with("material:"));
    EXPECT_EQ(uid.size(), 45u);
    EXPECT_EQ(material,
        Json({ { "id", id }, { "uid", uid }, { "topicId", 1 }, { "title", "课" }, { "kind", "video" }, { "source", "" },
            { "status", "new" }, { "progressSec", 0 }, { "durationSec", 0 }, { "transcript", "" },
            { "createdAt", START }, { "updatedAt", START }, { "rev", 1 } }));

    // Reading shows the title the source gives when the stored one is blank (a row from elsewhere).
    sql(fmt::format("UPDATE learn_material SET title = ' ', source = 'C:\\lessons\\notes.txt' WHERE id = {}", id));
    EXPECT_EQ(get(id)["title"], "notes");
    EXPECT_EQ(column(id, "title"), " ");
}

TEST_F(LearnMaterials, SaveRefusalsAndRevisions)
{
    auto id = save({ { "title", "课" }, { "topicId", 3 } })["id"].get<std::int64_t>();
    sql(fmt::format("UPDATE learn_material SET rev = 5 WHERE id = {}", id));
    call("learn_topic_delete", { { "id", 2 } });
    auto gone = save({ { "title", "删" } })["id"].get<std::int64_t>();
    call("learn_material_delete", { { "id", gone } });

    struct Case {
        Json arguments;
        std::string error;
    };
    Case const cases[] = {
        { { { "id", id } }, fmt::format("保存已有材料必须带版本号（id={}）：不带就无法判断是否已被别处改过", id) },
        { { { "id", id }, { "rev", 3 } },
            fmt::format("学习材料已被别处改过（你看到的是第 3 版，现在是第 5 "
                        "版）。刷新后再保存，否则会覆盖掉对方的修改（id={}）",
                id) },
        { { { "id", gone }, { "rev", 2 } }, fmt::format("要保存的学习材料已不存在（id={}）", gone) },
        { { { "id", 4242 }, { "rev", 1 } }, "要保存的学习材料已不存在（id=4242）" },
        { { { "topicId", 2 } }, "学习分类不存在（id=2）" },
        { { { "topicId", 4242 } }, "学习分类不存在（id=4242）" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refused_save(c.arguments), c.error) << c.arguments.dump();
    EXPECT_EQ(scalar("SELECT count(*) FROM learn_material"), 2);
    EXPECT_EQ(column(id, "rev"), "5");

    clock = START + 7;
    EXPECT_EQ(save({ { "id", id }, { "rev", 5 }, { "topicId", 1 }, { "title", "" }, { "kind", "pdf" },
                  { "source", " /a/讲义.pdf " } }),
        Json({ { "id", id }, { "rev", 6 } }));
    auto material = get(id);
    EXPECT_EQ(material["topicId"], 3); // a saved material never moves
    EXPECT_EQ(material["title"], "讲义");
    EXPECT_EQ(material["source"], "/a/讲义.pdf");
    EXPECT_EQ(material["rev"], 6);
    EXPECT_EQ(material["updatedAt"], START + 7);
    EXPECT_EQ(material["createdAt"], START);
}

TEST_F(LearnMaterials, FieldWritesLeaveTheRevisionAlone)
{
    auto id = save({ { "title", "课" } })["id"].get<std::int64_t>();

    struct Progress {
        std::int64_t progress;
        std::int64_t duration;
        std::int64_t stored_progress;
        std::int64_t stored_duration;
    };
    Progress const clamps[]
        = { { -5, 0, 0, 0 }, { 700, 600, 600, 600 }, { 700, 0, 700, 0 }, { 30, -1, 30, 0 }, { 0, 1, 0, 1 } };
    for (auto const& c : clamps) {
        clock = clock + 1000;
        EXPECT_EQ(call("learn_material_progress",
                      { { "id", id }, { "progressSec", c.progress }, { "durationSec", c.duration } }),
            Json(nullptr));
        EXPECT_EQ(column(id, "progress_sec"), std::to_string(c.stored_progress)) << c.progress << "/" << c.duration;
        EXPECT_EQ(column(id, "duration_sec"), std::to_string(c.stored_duration)) << c.progress << "/" << c.duration;
    }
    EXPECT_EQ(column(id, "updated_at"), std::to_string(START));
    EXPECT_EQ(column(id, "rev"), "1");
    EXPECT_EQ(refusal("learn_material_progress", { { "id", id }, { "progressSec", 1.5 }, { "durationSec", 2 } }),
        "invalid args `progressSec` for command `learn_material_progress`: invalid type: float `1.5`, expected i64");

    struct Status {
        char const* sent;
        char const* stored;
    };
    for (auto const& c : { Status { "Done", "done" }, Status { " doing\n", "doing" }, Status { "paused", "new" } }) {
        clock = clock + 1;
        EXPECT_EQ(call("learn_material_status", { { "id", id }, { "status", c.sent } }), Json(nullptr));
        EXPECT_EQ(column(id, "status"), c.stored);
        EXPECT_EQ(column(id, "updated_at"), std::to_string(clock.load()));
    }

    // The transcript is stored exactly, whatever its size; its length in the list counts characters.
    std::string const transcript = "\n  [00:01] 第一句 \n\n";
    clock = clock + 1;
    EXPECT_EQ(call("learn_material_transcript", { { "id", id }, { "transcript", transcript } }), Json(nullptr));
    EXPECT_EQ(get(id)["transcript"], transcript);
    EXPECT_EQ(column(id, "updated_at"), std::to_string(clock.load()));
    std::string big(10 * 1024 * 1024, 'w');
    big += "尾";
    call("learn_material_transcript", { { "id", id }, { "transcript", big } });
    EXPECT_EQ(get(id)["transcript"], big);
    EXPECT_EQ(call("learn_materials", { { "topicId", 1 } })[0]["transcriptChars"], 10 * 1024 * 1024 + 1);
    EXPECT_EQ(column(id, "rev"), "1");

    call("learn_material_delete", { { "id", id } });
    for (auto const* command :
        { "learn_material_get", "learn_material_status", "learn_material_progress", "learn_material_transcript" })
        EXPECT_EQ(refusal(command,
                      { { "id", id }, { "status", "done" }, { "progressSec", 1 }, { "durationSec", 1 },
                          { "transcript", "" } }),
            missing_text(id))
            << command;
}

TEST_F(LearnMaterials, ListOrderCountsAndLimit)
{
    EXPECT_EQ(call("learn_materials", { { "topicId", 5 } }), Json::array());
    clock = START + 1;
    auto old_new = save({ { "title", "旧的新" } })["id"].get<std::int64_t>();
    clock = START + 2;
    auto doing = save({ { "title", "在学" } })["id"].get<std::int64_t>();
    clock = START + 3;
    auto fresh = save({ { "title", "新的新" } })["id"].get<std::int64_t>();
    clock = START + 10;
    auto done = save({ { "title", "学完" } })["id"].get<std::int64_t>();
    call("learn_material_status", { { "id", done }, { "status", "done" } });
    clock = START + 4;
    call("learn_material_status", { { "id", doing }, { "status", "doing" } });
    call("learn_material_transcript", { { "id", fresh }, { "transcript", "三个字" } });
    sql(fmt::format("UPDATE learn_material SET updated_at = {} WHERE id = {}", START + 3, fresh));

    add_note(1, { { "materialId", fresh } });
    add_note(1, { { "materialId", fresh } });
    call("learn_note_delete", { { "id", add_note(1, { { "materialId", fresh } }) } });
    add_note(1, { { "materialId", doing } });
    add_note(1, {});

    auto list = call("learn_materials", { { "topicId", 1 } });
    std::vector<std::int64_t> ids;
    for (auto const& row : list)
        ids.push_back(row["id"].get<std::int64_t>());
    EXPECT_EQ(ids, (std::vector<std::int64_t> { doing, fresh, old_new, done }));
    auto const& row = list[1];
    EXPECT_EQ(row,
        Json({ { "id", fresh }, { "uid", row["uid"] }, { "topicId", 1 }, { "title", "新的新" }, { "kind", "article" },
            { "source", "" }, { "status", "new" }, { "progressSec", 0 }, { "durationSec", 0 }, { "transcriptChars", 3 },
            { "noteCount", 2 }, { "updatedAt", START + 3 }, { "rev", 1 } }));
    EXPECT_EQ(list[0]["noteCount"], 1);
    EXPECT_EQ(list[3]["noteCount"], 0);

    // Live materials of a deleted topic are still listed under its id.
    call("learn_topic_delete", { { "id", 1 } });
    EXPECT_EQ(call("learn_materials", { { "topicId", 1 } }).size(), 4u);

    {
        auto connection = raw();
        connection.execute_batch("BEGIN");
        for (int i = 0; i < 600; ++i)
            connection.execute("INSERT INTO learn_material (uid, topic_id, title, created_at, updated_at) VALUES "
                               "(?1, 6, 't', 0, ?2)",
                fmt::format("m{}", i), i);
        connection.execute_batch("COMMIT");
    }
    auto many = call("learn_materials", { { "topicId", 6 } });
    ASSERT_EQ(many.size(), 500u);
    EXPECT_EQ(many[0]["updatedAt"], 599);
}

TEST_F(LearnMaterials, DeleteUnbindsNotesInOneTransaction)
{
    auto id = save({ { "title", "课" } })["id"].get<std::int64_t>();
    auto other = save({ { "title", "别的" } })["id"].get<std::int64_t>();
    auto first = add_note(1, { { "materialId", id } });
    auto second = add_note(1, { { "materialId", id } });
    auto elsewhere = add_note(1, { { "materialId", other } });
    auto deleted = add_note(1, { { "materialId", id } });
    call("learn_note_delete", { { "id", deleted } });

    // A failure of the second statement takes the first one back: every note stays bound.
    sql("CREATE TRIGGER block BEFORE UPDATE OF deleted_at ON learn_material BEGIN "
        "SELECT RAISE(ABORT, 'blocked'); END");
    EXPECT_EQ(refusal("learn_material_delete", { { "id", id } }), "数据库错误：blocked");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM learn_note WHERE material_id = {} AND rev = 1", id)), 2);
    sql("DROP TRIGGER block");

    clock = START + 30;
    EXPECT_EQ(call("learn_material_delete", { { "id", id } }), 1);
    EXPECT_EQ(call("learn_material_delete", { { "id", id } }), 0);
    EXPECT_EQ(refusal("learn_material_get", { { "id", id } }), missing_text(id));
    for (auto note : { first, second }) {
        EXPECT_EQ(scalar(fmt::format("SELECT material_id IS NULL AND rev = 2 AND updated_at = {} AND deleted_at IS "
                                     "NULL AND topic_id = 1 FROM learn_note WHERE id = {}",
                      START + 30, note)),
            1);
    }
    EXPECT_EQ(scalar(fmt::format("SELECT material_id FROM learn_note WHERE id = {}", elsewhere)), other);
    EXPECT_EQ(scalar(fmt::format("SELECT material_id FROM learn_note WHERE id = {}", deleted)), id);
    EXPECT_EQ(column(id, "rev"), "2");
    EXPECT_EQ(column(id, "deleted_at"), std::to_string(START + 30));
    // The freed notes count as topic-level notes now.
    EXPECT_EQ(call("learn_topics")[0]["notes"], 2);
}
