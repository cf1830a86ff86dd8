#include "workflow/Executor.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"
#include "workbench/NoteStore.h"
#include "workflow/AiSteps.h"
#include "workflow/Commands.h"
#include "workflow/ConfinedFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

std::string const IMPLEMENTED = "template.render / text.replace / text.cut / text.firstLine / text.trim / text.case / "
                                "text.split / json.pick / json.set / json.format / llm.complete / llm.summarize / "
                                "llm.translate / llm.extract / copy.title / copy.sellingPoints / copy.platform / "
                                "copy.polish / image.generate / note.write / file.write / file.append / file.read";

TemplateVariables variables_with(std::string prev)
{
    return { { "date", "2026-12-16" }, { "input", prev }, { "prev", prev }, { "time", "08:05" },
        { "workflow", "测试" } };
}

class StepWork : public CommandFixture {
protected:
    StepWork()
        : CommandFixture({ [](CommandRegistry& registry) { register_workflow_commands(registry); } })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        connection = raw();
        base = dir / "workflows";
    }

    ErrorOr<std::string> run(std::string_view kind, Json config, std::string prev = "")
    {
        return execute_workflow_step(connection, base, kind, config, variables_with(std::move(prev)));
    }

    Connection connection;
    fs::path base;
};

std::string describe(ErrorOr<std::string> const& result)
{
    if (result)
        return "ok:" + *result;
    return std::string(result.error().is_final() ? "final:" : "retry:") + result.error().to_string();
}

} // namespace

TEST_F(StepWork, TextAndJsonSteps)
{
    struct Case {
        char const* kind;
        Json config;
        char const* prev;
        std::string expected;
    };
    Case const cases[] = {
        { "template.render", { { "template", "{{workflow}} {{date}} {{time}}：{{prev}}" } }, "甲",
            "ok:测试 2026-12-16 08:05：甲" },
        { "template.render", Json::object(), "", "final:这一步缺少参数 `template`（需要字符串）。" },
        { "text.replace", { { "find", "a" }, { "replace", "[{{prev}}]" } }, "aba", "ok:[aba]b[aba]" },
        { "text.replace", { { "find", "aa" } }, "aaaaa", "ok:a" },
        { "text.replace", { { "find", "" } }, "x",
            "final:「查找」不能是空字符串——空的查找会匹配每一个位置，替换出来是乱的。" },
        { "text.cut", { { "max", " +3 " } }, "一二三四", "ok:一二三" },
        { "text.cut", { { "max", 10 } }, "短", "ok:短" },
        { "text.cut", { { "max", 0 } }, "x", "final:「最多保留多少字」必须大于 0。" },
        { "text.cut", { { "max", 2.5 } }, "x", "final:参数 `max` 需要整数，现在拿到的是 `2.5`。" },
        { "text.cut", { { "max", 1e3 } }, "x", "final:参数 `max` 需要整数，现在拿到的是 `1000.0`。" },
        { "text.cut", { { "max", true } }, "x", "final:参数 `max` 需要整数，现在拿到的是 `true`。" },
        { "text.cut", { { "max", "3a" } }, "x", "final:参数 `max` 需要整数，现在拿到的是 `\"3a\"`。" },
        { "text.cut", { { "max", 9223372036854775808ull } }, "x",
            "final:参数 `max` 需要整数，现在拿到的是 `9223372036854775808`。" },
        { "text.cut", Json::object(), "x", "final:这一步缺少参数 `max`（需要整数）。" },
        { "text.firstLine", Json::object(), "  \n \t\n  第二行 \n第三行", "ok:第二行" },
        { "text.firstLine", Json::object(), " \n ", "ok:" },
        { "text.trim", Json::object(), "\u3000 内容 \n", "ok:内容" },
        { "text.case", { { "mode", "UpPeR " } }, "straße", "ok:STRASSE" },
        { "text.case", { { "mode", "小写" } }, " ÀB ", "ok: àb " },
        { "text.case", Json::object(), "ab", "ok:AB" },
        { "text.case", { { "mode", "Title" } }, "ab", "final:大小写只能填「大写」或「小写」，现在填的是 `title`。" },
        { "text.split", { { "sep", "," }, { "index", 2 } }, " a , b , c ", "ok:b" },
        { "text.split", { { "sep", "," }, { "index", "2" } }, "a,,c", "ok:" },
        { "text.split", { { "sep", "," }, { "index", 4 } }, "a,b,c", "retry:按 `,` 只切出 3 段，取不到第 4 段。" },
        { "text.split", { { "sep", "" }, { "index", 1 } }, "a", "final:分隔符不能是空的——空的分隔符切不出段。" },
        { "text.split", { { "sep", "," }, { "index", 0 } }, "a", "final:取第几段要从 1 开始数。" },
        { "json.pick", { { "key", "a" } }, R"( {"a":{"z":1,"b":[2]}} )", R"(ok:{"b":[2],"z":1})" },
        { "json.pick", { { "key", "a" } }, R"({"a":"文字"})", "ok:文字" },
        { "json.pick", { { "key", "a" } }, "[1]", "retry:上一步的 JSON 里没有字段 `a`。" },
        { "json.pick", { { "key", "A" } }, R"({"a":1})", "retry:上一步的 JSON 里没有字段 `A`。" },
        { "json.pick", { { "key", "a" } }, "不是",
            "retry:上一步的结果不是 JSON，取不了字段。前面可以接「让 AI 抽取字段」。" },
        { "json.set", { { "key", "d" }, { "value", "{{date}}" } }, R"({"z":1,"a":2})",
            "ok:{\n  \"a\": 2,\n  \"d\": \"2026-12-16\",\n  \"z\": 1\n}" },
        { "json.set", { { "key", "d" }, { "value", "[1]" } }, "{}", "ok:{\n  \"d\": \"[1]\"\n}" },
        { "json.set", { { "key", "d" } }, "[]", "retry:上一步的 JSON 不是对象（`{…}`），写不了字段。" },
        { "json.set", { { "key", "d" } }, "", "retry:上一步的结果不是 JSON，写不了字段。" },
        { "json.format", { { "mode", " COMPACT" } }, "{ \"b\" : 1, \"a\" : [ 1 ] }", R"(ok:{"a":[1],"b":1})" },
        { "json.format", Json::object(), R"({"b":1,"a":2})", "ok:{\n  \"a\": 2,\n  \"b\": 1\n}" },
        { "json.format", Json::object(), "", "retry:上一步的结果不是 JSON，没法整理格式。" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(describe(run(c.kind, c.config, c.prev)), c.expected) << c.kind << " " << c.config.dump();
}

TEST_F(StepWork, DeepJsonIsNotJsonAndAHugeReplaceStops)
{
    std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_EQ(describe(run("json.format", Json::object(), deep)), "retry:上一步的结果不是 JSON，没法整理格式。");

    auto const huge = run(
        "text.replace", { { "find", "a" }, { "replace", std::string(200'000, 'b') } }, std::string(256 * 1024, 'a'));
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().is_final());
    EXPECT_NE(huge.error().text().find("16 MiB"), std::string::npos);
}

TEST_F(StepWork, DispatchTexts)
{
    for (auto const* kind : { "connector.call", "notify" }) {
        EXPECT_EQ(describe(run(kind, Json::object())),
            fmt::format(
                "retry:节点 `{}` 还没有实现。它在 v1 的名单里，但这一轮只接了 {}。这条工作流保存时就应该被拒绝——"
                "如果你是从旧数据或手改的库里跑出来的，请改掉这一步。",
                kind, IMPLEMENTED));
    }
    EXPECT_EQ(describe(run("text.Trim", Json::object())),
        fmt::format("retry:未知的节点类型 `text.Trim`。可用的是：{}。", IMPLEMENTED));
}

TEST_F(StepWork, FilesStayInsideTheFolder)
{
    fs::create_directories(base);
    auto const outside = dir / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, base / "linked");
    fs::create_symlink(outside / "target.txt", base / "dangling.txt");
    write_text(outside / "real.txt", "secret");
    fs::create_symlink(outside / "real.txt", base / "link.txt");
    fs::create_directories(base / "folder");
    fs::create_directory_symlink(base / "folder", base / "inner-link");
    write_text(outside / "hard.txt", "outside");
    fs::create_hard_link(outside / "hard.txt", base / "hard.txt");

    std::string const escape
        = fmt::format("final:这条路径会写到工作流目录之外（`{}` 指向了别处）。请换一个不带符号链接的子目录。",
            (base / "linked").string());
    std::string const link = "final:目标是一个符号链接，为了不写到它指向的地方，这里拒绝覆盖。";
    struct Case {
        char const* kind;
        std::string path;
        std::string expected;
    };
    Case const cases[] = {
        { "file.write", "linked/new.txt", escape },
        { "file.append", "linked/new.txt", escape },
        { "file.read", "linked/real.txt", escape },
        { "file.append", "dangling.txt", link },
        { "file.write", "dangling.txt", link },
        { "file.append", "link.txt", link },
        { "file.write", "link.txt", link },
        { "file.read", "link.txt", link },
        { "file.write", "folder", "final:目标是目录不是文件，请写具体文件名。" },
        // A link that stays inside is not followed either, and is not said to point elsewhere.
        { "file.write", "inner-link/x.txt",
            fmt::format("final:这条路径经过符号链接 `{}`，工作流不跟随符号链接。请换一个不带符号链接的子目录。",
                (base / "inner-link").string()) },
        // A second name of a file outside would take the appended text there.
        { "file.append", "hard.txt", "final:目标文件还有别的硬链接，追加会写到别处，这里拒绝写入。" },
        { "file.write", "a/../b.txt", "final:文件路径里不能用 `..`。要写子目录请直接写 `子目录/文件名`。" },
        { "file.write", "/etc/x", "final:文件路径必须是相对路径（相对于工作流目录），不能是 `/etc/x`。" },
        { "file.write", "C:\\x", "final:文件路径必须是相对路径（相对于工作流目录），不能是 `C:\\x`。" },
        { "file.read", "none.txt",
            "final:读不到文件 `none.txt`——工作流目录里没有它。要读的文件得先由前面的步骤写出来。" },
        { "file.read", "folder", "final:目标是目录不是文件，请写具体文件名。" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(describe(run(c.kind, { { "path", c.path }, { "content", "x" } })), c.expected)
            << c.kind << " " << c.path;
    }
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "target.txt")));
    EXPECT_EQ(read_text(outside / "real.txt"), "secret");
    EXPECT_EQ(read_text(outside / "hard.txt"), "outside");
    EXPECT_FALSE(fs::exists(base / "folder" / "x.txt"));

    // "." and doubled slashes name the file inside; folders on the way are made.
    EXPECT_EQ(describe(run("file.write", { { "path", "./sub//{{date}}.txt" }, { "content", "{{prev}}" } }, "正文")),
        "ok:" + (base / "sub" / "2026-12-16.txt").string());
    EXPECT_EQ(read_text(base / "sub" / "2026-12-16.txt"), "正文");
    EXPECT_TRUE(run("file.append", { { "path", "sub/2026-12-16.txt" }, { "content", "+" } }));
    EXPECT_EQ(describe(run("file.read", { { "path", "sub\\2026-12-16.txt" } })), "ok:正文+");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "sub"), fs::directory_iterator()), 1);
}

TEST_F(StepWork, ReadingSizesFifosAndText)
{
    fs::create_directories(base);
    write_text(base / "exact.txt", std::string(262'144, 'a'));
    write_text(base / "over.txt", std::string(262'145, 'a'));
    write_text(base / "binary.bin", std::string("\xff\xfe", 2));
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);

    auto exact = run("file.read", { { "path", "exact.txt" } });
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 262'144u);
    EXPECT_EQ(describe(run("file.read", { { "path", "over.txt" } })),
        "retry:文件 `over.txt` 有 256 KB，超过一次能读的 256 KB。换个更小的文件，或者先截断。");
    EXPECT_EQ(describe(run("file.read", { { "path", "binary.bin" } })),
        "final:文件 `binary.bin` 不是 UTF-8 文本，读不了。二进制文件不能当正文用。");
    // A FIFO without a writer would block the run forever: refused at once.
    EXPECT_EQ(
        describe(run("file.read", { { "path", "pipe" } })), "final:`pipe` 不是普通文件（目录、管道或设备），读不了。");
    EXPECT_EQ(describe(run("file.append", { { "path", "pipe" }, { "content", "x" } })),
        "final:目标不是普通文件，这里拒绝写入。");
}

TEST_F(StepWork, NoteSlotKeepsWritingIntoOneNote)
{
    Json const config { { "slot", " 日记 " }, { "content", " {{prev}} " }, { "title", "{{date}}" } };
    EXPECT_EQ(describe(run("note.write", config, "第一次")), "ok:第一次");
    auto const key = "flow.note_slot.日记";
    auto first_id = pref_get_value(connection, key);
    ASSERT_TRUE(first_id && *first_id);

    EXPECT_TRUE(run("note.write", { { "slot", "日记" }, { "content", "第二次" } }));
    auto notes = load_notes(connection);
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ(std::to_string(notes->front().id), **first_id);
    EXPECT_EQ(notes->front().title, "2026-12-16");
    EXPECT_EQ(notes->front().body, "第二次");

    ASSERT_TRUE(delete_note(connection, notes->front().id));
    EXPECT_TRUE(run("note.write", { { "slot", "日记" }, { "content", "第三次" } }));
    auto second_id = pref_get_value(connection, key);
    ASSERT_TRUE(second_id && *second_id);
    EXPECT_NE(**second_id, **first_id);

    // A setting that does not read as a number starts a new note too.
    ASSERT_TRUE(pref_set_value(connection, "flow.note_slot.今日语录", "abc"));
    EXPECT_TRUE(run("note.write", { { "content", "默认槽" } }));
    EXPECT_NE(*pref_get_value(connection, "flow.note_slot.今日语录"), std::optional<std::string>("abc"));

    EXPECT_EQ(describe(run("note.write", { { "content", "{{prev}}" } }, "  ")),
        "retry:要写进便签的内容是空的——上一步没有产出文字，或者「写进去什么」留空且上游为空。");
}

TEST(ImageParameters, SizesStepsAndCfg)
{
    struct Case {
        std::optional<std::string> text;
        std::string expected;
    };
    Case const cases[] = {
        { std::nullopt, "1024x1024" },
        { " ", "1024x1024" },
        { "768", "768x768" },
        { "1024*768", "1024x768" },
        { "1024 768", "1024x768" },
        { "1024/768", "1024x768" },
        { "1024×768", "1024x768" },
        { "+1024X768", "1024x768" },
        // 1000 is 125 × 8, so it passes.
        { "1000", "1000x1000" },
        { "1004", "边长 1004 不是 8 的倍数。ComfyUI 按 8 像素下采样，不是 8 的倍数会被悄悄改写。" },
        { "128x1024", "边长 128 超出范围：256–2048。" },
        { "1020x1000", "边长 1020 不是 8 的倍数。ComfyUI 按 8 像素下采样，不是 8 的倍数会被悄悄改写。" },
        { "512x512x512", "尺寸 `512x512x512` 看不懂。写成 `1024x1024`（宽x高），或者只写一个数字表示正方形。" },
        { "-512", "尺寸 `-512` 里的 `-512` 不是整数。写成 `1024x1024` 这样。" },
    };
    for (auto const& c : cases) {
        auto size = parse_image_size(c.text);
        EXPECT_EQ(size ? fmt::format("{}x{}", size->width, size->height) : size.error(), c.expected);
    }
    EXPECT_EQ(image_steps_param(0).error(), "「采样步数」必须在 1 到 60 之间，现在是 0。");
    EXPECT_EQ(image_steps_param(61).error(), "「采样步数」必须在 1 到 60 之间，现在是 61。");
    EXPECT_EQ(*image_steps_param(std::nullopt), 20u);
    EXPECT_EQ(*image_cfg_param(30.0), 30.0);
    EXPECT_EQ(image_cfg_param(30.5).error(), "「CFG」必须在 1 到 30 之间，现在是 30.5。");
}

TEST_F(StepWork, ImageRequestChain)
{
    auto request
        = build_image_request(base, { { "steps", "20" }, { "seed", -1 }, { "cfg", 30 } }, variables_with("一只猫"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->prompt, "一只猫");
    EXPECT_EQ(request->steps, 20u);
    EXPECT_EQ(request->cfg, 30.0);
    EXPECT_LT(request->seed, 1'000'000'000u);
    EXPECT_EQ(request->sub_folder, "商品");
    EXPECT_EQ(request->negative_prompt, DEFAULT_NEGATIVE_PROMPT);

    request = build_image_request(base, { { "prompt", " {{nothing_blank}}" }, { "seed", 42 } }, variables_with("猫"));
    ASSERT_FALSE(request); // an unknown placeholder is the rendering's refusal
    request
        = build_image_request(base, { { "prompt", "  " }, { "seed", 42 }, { "size", "768" } }, variables_with("猫"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->prompt, "猫");
    EXPECT_EQ(request->seed, 42u);
    EXPECT_EQ(request->width, 768u);

    EXPECT_FALSE(build_image_request(base, { { "steps", 61 } }, variables_with("x")));
    EXPECT_FALSE(build_image_request(base, { { "cfg", 30.5 } }, variables_with("x")));

    fs::create_directories(base / "refs");
    write_text(base / "refs" / "a.png", "PNG");
    request = build_image_request(base, { { "ref", "refs/a.png" }, { "denoise", 1 } }, variables_with("x"));
    ASSERT_TRUE(request && request->reference);
    EXPECT_EQ(request->reference->bytes, "PNG");
    EXPECT_EQ(request->reference->file_name, "a.png");
    EXPECT_EQ(request->reference->denoise, 1.0);
    EXPECT_EQ(describe(run("image.generate", { { "ref", "refs/a.png" } }, "猫")),
        "final:这一版还不能生成图片：ComfyUI 出图还没有接上。");
    auto missing = build_image_request(base, { { "ref", "refs/b.png" } }, variables_with("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "读不到参考图 `refs/b.png`：文件不存在");
}
