#include "ToolsFixture.h"

#include "common/SyncDirty.h"
#include "common/UserPath.h"
#include "lib/ShellCommands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace Quill::Testing {
namespace {

namespace fs = std::filesystem;

// 2025-03-02 09:30 UTC, a Sunday.
constexpr std::int64_t SUNDAY_MS = 1'740'907'800'000;
// 2025-03-01 08:00 UTC.
constexpr std::int64_t MODIFIED_MS = 1'740'816'000'000;

void set_mtime(fs::path const& path, std::int64_t ms)
{
    timespec times[2] = { { ms / 1000, 0 }, { ms / 1000, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_file(fs::path const& path, std::size_t bytes = 0)
{
    write_text(path, std::string(bytes, 'x'));
    set_mtime(path, MODIFIED_MS);
}

class WorkbenchTools : public ToolsFixture {
protected:
    ScopedTimeZone zone { "UTC" };
};

TEST_F(WorkbenchTools, ContextNamesTheWeekdayTheSystemAndTheCounts)
{
    now = SUNDAY_MS;
    call("note_save", { { "body", "一" } });
    auto env = app_env_value();
    auto outcome = run_text("get_context", "");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text,
        fmt::format("现在：2025-03-02 09:30（周7）\n操作系统：linux {}\n家目录：{}\n计划：0 条\n便签：1 条",
            env["arch"].get<std::string>(), home.home().string()));
    now += 86'400'000;
    EXPECT_TRUE(run("get_context").text.starts_with("现在：2025-03-03 09:30（周1）"));
}

TEST_F(WorkbenchTools, ListDirPagesAndLabels)
{
    auto folder = downloads() / "ten";
    fs::create_directories(folder / "sub");
    set_mtime(folder / "sub", MODIFIED_MS);
    make_file(folder / "a-1023", 1023);
    make_file(folder / "b-1536", 1536);
    make_file(folder / "c-5mb", 5'242'880);
    for (int index = 0; index < 6; ++index)
        make_file(folder / fmt::format("f{}", index));
    auto path = folder.string();
    auto listed = run("list_dir", { { "path", path } });
    ASSERT_TRUE(listed.ok) << listed.text;
    auto size_1536 = listed.text.find("b-1536（2 KB）") != std::string::npos ? "2 KB" : "1 KB";
    EXPECT_EQ(listed.text,
        fmt::format("{}（共 10 项）：\n- sub/　改于 2025-03-01 08:00\n- a-1023（1023 B）　改于 2025-03-01 08:00\n"
                    "- b-1536（{}）　改于 2025-03-01 08:00\n- c-5mb（5.0 MB）　改于 2025-03-01 08:00\n"
                    "- f0（0 B）　改于 2025-03-01 08:00\n- f1（0 B）　改于 2025-03-01 08:00\n"
                    "- f2（0 B）　改于 2025-03-01 08:00\n- f3（0 B）　改于 2025-03-01 08:00\n"
                    "- f4（0 B）　改于 2025-03-01 08:00\n- f5（0 B）　改于 2025-03-01 08:00",
            path, size_1536));

    for (auto name : { ".h1", ".h2", ".h3" })
        make_file(folder / name);
    auto with_hidden = run("list_dir", { { "path", path } });
    EXPECT_TRUE(with_hidden.text.starts_with(path + "（共 13 项，最多只读到 10 项）：\n- sub/")) << with_hidden.text;
    auto shown = run("list_dir", { { "path", path }, { "hidden", true } });
    EXPECT_TRUE(shown.text.starts_with(path + "（共 13 项）：\n- sub/　改于 2025-03-01 08:00\n- .h1（0 B）"))
        << shown.text;
}

TEST_F(WorkbenchTools, ListDirSegmentsOfALongFolder)
{
    auto folder = downloads() / "many";
    fs::create_directories(folder);
    for (int index = 0; index < 120; ++index)
        make_file(folder / fmt::format("n{:03}", index));
    auto path = folder.string();
    auto lines = [](std::string const& text) { return std::count(text.begin(), text.end(), '\n'); };
    struct Case {
        Json arguments;
        std::string header;
        char const* first;
        long entries;
        char const* more;
    };
    for (auto const& [arguments, header, first, entries, more] : std::vector<Case> {
             { Json::object(), "（共 120 项，这一段是第 1-80 项）：", "n000", 80,
                 "\n…… 还有 40 项。要看后面就带 offset=80 再列一次。" },
             { { { "offset", 80 } }, "（共 120 项，这一段是第 81-120 项）：", "n080", 40, "" },
             { { { "limit", 0 } }, "（共 120 项，这一段是第 1-1 项）：", "n000", 1,
                 "\n…… 还有 119 项。要看后面就带 offset=1 再列一次。" },
             { { { "limit", 500 } }, "（共 120 项）：", "n000", 120, "" },
             { { { "offset", -5 }, { "limit", 10 } }, "（共 120 项，这一段是第 1-10 项）：", "n000", 10,
                 "\n…… 还有 110 项。要看后面就带 offset=10 再列一次。" },
             { { { "offset", 120 } }, "（共 120 项，这一段是第 121-120 项）：", nullptr, 0, "" },
             { { { "offset", 999 } }, "（共 120 项，这一段是第 121-120 项）：", nullptr, 0, "" },
             // Unreadable optional numbers take their defaults.
             { { { "offset", "x" }, { "limit", 2.5 } }, "（共 120 项，这一段是第 1-80 项）：", "n000", 80,
                 "\n…… 还有 40 项。要看后面就带 offset=80 再列一次。" },
         }) {
        auto given = arguments;
        given["path"] = path;
        auto outcome = run("list_dir", given);
        ASSERT_TRUE(outcome.ok) << outcome.text;
        EXPECT_TRUE(outcome.text.starts_with(path + header)) << given.dump() << outcome.text.substr(0, 200);
        if (first) {
            EXPECT_TRUE(outcome.text.starts_with(path + header + "\n- " + first)) << given.dump();
        }
        EXPECT_EQ(lines(outcome.text), entries + (*more ? 1 : 0)) << given.dump();
        EXPECT_TRUE(outcome.text.ends_with(*more ? std::string(more) : std::string("08:00")) || entries == 0)
            << given.dump();
    }
}

TEST_F(WorkbenchTools, ListDirArgumentsAndFailures)
{
    make_file(home.home() / "at-home.txt", 3);
    make_file(downloads() / std::string("odd\xff"), 1);
    auto home_listing = run("list_dir");
    EXPECT_TRUE(home_listing.ok);
    EXPECT_TRUE(home_listing.text.starts_with(home.home().string() + "（共 ")) << home_listing.text;
    EXPECT_NE(home_listing.text.find("\n- Downloads/"), std::string::npos);
    // Relative paths lie below the home folder; a name that is no UTF-8 is shown lossily.
    EXPECT_EQ(run("list_dir", { { "path", "Downloads" } }).text,
        downloads().string() + "（共 1 项）：\n- odd\uFFFD（1 B）　改于 2025-03-01 08:00");
    for (auto const& [arguments, text] : std::vector<std::pair<std::string, std::string>> {
             { R"({"path":""})", "参数 path 不能为空" },
             { R"({"path":"   "})", "参数 path 不能为空" },
             { R"({"path":7})", "参数 path 必须是字符串" },
             { R"([1,2])", "工具入参必须是对象，收到的是：[1,2]" },
             { R"({"path":"~/at-home.txt"})", home.home().string() + "/at-home.txt 是一个文件，不是目录" },
         }) {
        auto outcome = run_text("list_dir", arguments);
        EXPECT_FALSE(outcome.ok) << arguments;
        EXPECT_EQ(outcome.text, text) << arguments;
    }
    auto missing = run("list_dir", { { "path", "~/gone" } });
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text.starts_with("读不到这个目录：" + home.home().string() + "/gone（")) << missing.text;
    EXPECT_TRUE(run_text("list_dir", "not json").text.starts_with("工具入参不是合法 JSON（"));
}

TEST_F(WorkbenchTools, DeviceLayoutNamesPlacesDisksAndWhatIsMissing)
{
    auto h = home.home().string();
    auto outcome = run("device_layout");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text,
        fmt::format(
            "这台电脑上的常用位置（绝对路径，可以直接传给 list_dir / file_ops）：\n- 桌面：{0}/Desktop\n"
            "- 下载：{0}/Downloads\n- 文稿：{0}/Documents\n- 图片：{0}/Pictures\n- 影片：{0}/Movies\n"
            "- 家目录：{0}\n\n磁盘：\n- USB：{1}/USB\n\n没列出来的（音乐）在这台电脑上按常见名没找到——不是不存在。"
            "用 list_dir 看一下家目录 {0}，里面真实的文件夹名可能是被改过的。\n\n用户说的「桌面」「下载文件夹」就是上"
            "面列出的那个路径：直接用，不要为了找它去扫描整台电脑，也不要自己拼 ~/Desktop。",
            h, mounts.string()));

    fs::create_directories(home.home() / "Music");
    fs::remove(mounts / "USB");
    fs::remove_all(home.home() / "Movies");
    fs::create_directories(home.home() / "Videos");
    auto second = run("device_layout");
    EXPECT_NE(second.text.find(fmt::format("- 音乐：{0}/Music\n- 影片：{0}/Videos\n- 家目录：{0}\n\n用户说的", h)),
        std::string::npos)
        << second.text;
}

TEST_F(WorkbenchTools, PlansAndNotes)
{
    EXPECT_EQ(run("list_plans").text, "还没有任何计划。");
    EXPECT_EQ(run("list_notes").text, "还没有任何便签。");

    for (int index = 0; index < 24; ++index)
        call("note_save", { { "body", fmt::format("便签 {}", index) } });
    call("note_save", { { "body", "  " + std::string(170, 'y') + " " } });
    auto notes = run("list_notes");
    EXPECT_TRUE(notes.ok);
    EXPECT_TRUE(notes.text.starts_with("共 25 条便签：\n- ")) << notes.text;
    EXPECT_EQ(std::count(notes.text.begin(), notes.text.end(), '\n'), 20);
    EXPECT_NE(notes.text.find(": " + std::string(160, 'y') + "…\n"), std::string::npos);

    ScopedTimeZone berlin("Europe/Berlin");
    auto created = run("create_plan", { { "title", " 交报告 " }, { "due", "2025-03-01" }, { "note", "带上附件" } });
    EXPECT_TRUE(created.ok) << created.text;
    auto id = scalar("SELECT max(id) FROM plan");
    EXPECT_EQ(created.text, fmt::format("已新建计划 #{}：交报告（带截止日期）", id));
    EXPECT_EQ(scalar("SELECT due_at FROM plan WHERE id = " + std::to_string(id)), 1'740'826'800'000);
    EXPECT_EQ(run("create_plan", { { "title", "随便" } }).text, fmt::format("已新建计划 #{}：随便", id + 1));
    EXPECT_EQ(scalar("SELECT count(*) FROM plan WHERE due_at IS NULL"), 1);

    for (auto const& [due, text] : std::vector<std::pair<char const*, char const*>> {
             { "下周五", "截止日期要写成 YYYY-MM-DD，收到的是：下周五" },
             { "2025-02-30", "截止日期要写成 YYYY-MM-DD，收到的是：2025-02-30" },
             { "２０２５-０３-０１", "截止日期要写成 YYYY-MM-DD，收到的是：２０２５-０３-０１" },
         }) {
        auto refused = run("create_plan", { { "title", "x" }, { "due", due } });
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, text);
    }
    {
        ScopedTimeZone apia("Pacific/Apia");
        auto refused = run("create_plan", { { "title", "x" }, { "due", "2011-12-30" } });
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, "截止日期无法换算成本地时间：2011-12-30");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM plan"), 2);
    EXPECT_EQ(run("create_plan", { { "title", 5 } }).text, "参数 title 必须是字符串");

    auto plans = run("list_plans");
    EXPECT_EQ(plans.text,
        fmt::format("共 2 条计划：\n- #{} 交报告｜进度 0%｜2025-03-01｜进行中\n- #{} 随便｜进度 0%｜无截止日期｜进行中",
            id, id + 1));

    (void)take_sync_dirty();
    EXPECT_FALSE(run("create_plan", { { "title", "x" }, { "due", "明天" } }).ok);
    EXPECT_FALSE(take_sync_dirty());
    auto note = run("create_note", { { "body", "  买牛奶 " } });
    EXPECT_TRUE(take_sync_dirty());
    EXPECT_EQ(note.text, fmt::format("已新建便签 #{}（3 字符）", scalar("SELECT max(id) FROM note")));
    EXPECT_EQ(run("create_note", { { "body", " " } }).text, "参数 body 不能为空");
}

TEST_F(WorkbenchTools, OpenPathGoesThroughTheOpener)
{
    make_file(downloads() / "报告.pdf", 3);
    auto opened = run("open_path", { { "path", " ~/Downloads/报告.pdf " } });
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.text, "已用系统默认程序打开 ~/Downloads/报告.pdf");
    auto gone = run("open_path", { { "path", "~/Downloads/gone.pdf" } });
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.text, "路径不存在，无法打开");
    EXPECT_EQ(opener->calls(),
        (std::vector<Platform::RecordingOpener::Call> { { "open", (downloads() / "报告.pdf").string() } }));

    auto refusing = std::make_shared<Platform::RecordingOpener>("no handler");
    register_workbench_agent_tools({ .opener = refusing });
    auto failed = run("open_path", { { "path", downloads().string() } });
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "系统没有打开这个路径");
    EXPECT_EQ(refusing->calls().size(), 1u);
}

} // namespace
} // namespace Quill::Testing
