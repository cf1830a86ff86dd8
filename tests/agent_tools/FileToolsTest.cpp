/*
 * Tests the tools that change and read the user's files, and the check that decides whether a
 * change must first be confirmed. Batches built with op() and ops() go through run(), and the
 * answer text is compared along with what is left on disk. The confirmation tests call
 * tool_needs_confirm() on the same arguments without running them, with links, hidden names and
 * redirected user folders set up in a temporary home. The reading tests cover the character limit,
 * the UTF-8 check, special files and memory use.
 */
#include "ToolsFixture.h"

#include "agent/tools/FileTools.h"
#include "common/Files.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill::Testing {
namespace {

namespace fs = std::filesystem;

// Empty name and dest are left out, which is how the tests produce a missing key. action and path
// are put in even when empty.
Json op(std::string action, std::string path, std::string name = {}, std::string dest = {})
{
    Json element { { "action", std::move(action) }, { "path", std::move(path) } };
    if (!name.empty())
        element["name"] = std::move(name);
    if (!dest.empty())
        element["dest"] = std::move(dest);
    return element;
}

// Filling the array by push_back keeps it an array for a single element too, whatever that element
// looks like.
Json ops(std::initializer_list<Json> elements)
{
    Json list = Json::array();
    for (auto const& element : elements)
        list.push_back(element);
    return Json { { "ops", std::move(list) } };
}

class FileTools : public ToolsFixture { };

TEST_F(FileTools, ABatchRunsInOrderWithoutRollBackAndReportsProgress)
{
    write_text(downloads() / "a.txt", "a");
    write_text(downloads() / "b.txt", "b");
    // Must be in place before the batch runs, or its progress events would not reach the fixture's
    // list.
    install_fileop_emitter(app);
    auto d = downloads().string();
    // The second operation fails on a missing source and the third still runs, so a failure
    // neither stops nor undoes the batch.
    auto outcome = run("file_ops",
        ops({ op("mkdir", d, "归档"), op("move", d + "/missing.txt", {}, d + "/归档"),
            op("rename", d + "/b.txt", "c.txt") }));
    remove_fileop_emitter();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text,
        fmt::format("完成 2 条，失败 1 条（其余没动）：\n✓ 新建文件夹 {0} → {0}/归档\n✗ 移动 "
                    "{0}/missing.txt：这个路径已经不在了\n"
                    "✓ 改名 {0}/b.txt → {0}/c.txt\n\n失败的那几条换个路径/名字再试，或者告诉用户它没做成。",
            d));
    EXPECT_TRUE(fs::is_directory(downloads() / "归档"));
    EXPECT_TRUE(fs::exists(downloads() / "c.txt"));
    EXPECT_FALSE(fs::exists(downloads() / "b.txt"));

    // The event list is shared with the emitter, so it is read under its lock. Other events may be
    // in it, hence the filter by name.
    std::lock_guard guard(events_lock);
    std::vector<Json> progress;
    for (auto const& [name, payload] : events) {
        if (name == "agent:fileop")
            progress.push_back(payload);
    }
    // Three operations give four events: one before each, with done counting from 0, and a closing
    // one with done = 3. The failed move counts as done as well. The label for mkdir shows the
    // parent folder, not the new name.
    EXPECT_EQ(Json(progress),
        Json::parse(
            R"([{"done":0,"total":3,"label":"新建文件夹 Downloads"},{"done":1,"total":3,"label":"移动 missing.txt"},)"
            R"({"done":2,"total":3,"label":"改名 b.txt"},{"done":3,"total":3,"label":"完成"}])"));
}

TEST_F(FileTools, MovesIntoAFolderNeverOverwrite)
{
    write_text(downloads() / "x.txt", "new");
    fs::create_directories(downloads() / "box");
    write_text(downloads() / "box" / "x.txt", "old");
    auto d = downloads().string();
    // The target already holds an x.txt, so the moved file becomes "x (2).txt" and the old content
    // stays.
    auto outcome = run("file_ops", ops({ op("move", d + "/x.txt", {}, d + "/box") }));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, fmt::format("完成 1 条：\n✓ 移动 {0}/x.txt → {0}/box/x (2).txt", d));
    EXPECT_EQ(read_text(downloads() / "box" / "x.txt"), "old");
}

TEST_F(FileTools, RefusalsAndBadOperations)
{
    auto d = downloads().string();
    std::string refusal
        = "我没有删除文件的权限（这个能力刻意没有交给我，删除不可恢复）。文件需要你自己删：在「资料档案」里选中后按 "
          "Delete / ⌘⌫，或者到访达 / "
          "资源管理器里删。我可以先把它拢到同一个文件夹里，你一次删掉——要的话告诉我放在哪儿。";
    write_text(downloads() / "keep.txt", "k");
    // These words get the explanation of why nothing is deleted, and the file must still exist
    // after the loop.
    for (auto word : { "rm", "del", "trash", "erase", "delete", "remove", "unlink", "move_to_trash" }) {
        auto outcome = run("file_ops", ops({ op(word, d + "/keep.txt") }));
        EXPECT_FALSE(outcome.ok) << word;
        EXPECT_EQ(outcome.text,
            fmt::format("完成 0 条，失败 1 条（其余没动）：\n✗ "
                        "{}/keep.txt：{}\n\n失败的那几条换个路径/名字再试，或者告诉用户它没做成。",
                d, refusal))
            << word;
    }
    EXPECT_TRUE(fs::exists(downloads() / "keep.txt"));

    struct Case {
        Json element;
        std::string line;
    };
    // The words for deleting match in lower case alone: "Delete" and "DELETE" are just unknown
    // actions. "copy" is unknown too but has its own label, while the others appear as "处理". An
    // element without a usable path has nothing to show, so it is named by its position, counted
    // from 1.
    for (auto const& [element, line] : std::vector<Case> {
             { op("Delete", d + "/keep.txt"),
                 fmt::format("✗ 处理 {}/keep.txt：不认识的动作「Delete」。支持 mkdir（新建文件夹）/ move（移动）/ "
                             "rename（改名）",
                     d) },
             { op("DELETE", d + "/keep.txt"),
                 fmt::format("✗ 处理 {}/keep.txt：不认识的动作「DELETE」。支持 mkdir（新建文件夹）/ move（移动）/ "
                             "rename（改名）",
                     d) },
             { op("copy", d + "/keep.txt"),
                 fmt::format(
                     "✗ 复制 {}/keep.txt：不认识的动作「copy」。支持 mkdir（新建文件夹）/ move（移动）/ rename（改名）",
                     d) },
             { op("", d + "/keep.txt"), fmt::format("✗ 处理 {}/keep.txt：这一条缺少 action", d) },
             { op("mkdir", d), fmt::format("✗ 新建文件夹 {}：mkdir 需要 name（新文件夹的名字）", d) },
             { op("move", d + "/keep.txt"), fmt::format("✗ 移动 {}/keep.txt：move 需要 dest（目标文件夹）", d) },
             { op("rename", d + "/keep.txt"), fmt::format("✗ 改名 {}/keep.txt：rename 需要 name（新名字）", d) },
             { op("move", "   "), "✗ 第 1 条：缺少 path" },
             { Json::array({ 1, 2 }), "✗ 第 1 条：缺少 path" },
             { Json { { "action", "mkdir" }, { "path", 5 }, { "name", "x" } }, "✗ 第 1 条：缺少 path" },
             { "text", "✗ 第 1 条：缺少 path" },
         }) {
        auto outcome = run("file_ops", Json { { "ops", Json::array({ element }) } });
        EXPECT_FALSE(outcome.ok) << element.dump();
        // Cuts the answer at the first blank line, which leaves out the closing advice.
        EXPECT_EQ(outcome.text.substr(0, outcome.text.find("\n\n")), "完成 0 条，失败 1 条（其余没动）：\n" + line)
            << element.dump();
    }

    // One more than the limit of 200.
    Json many = Json::array();
    for (int index = 0; index < 201; ++index)
        many.push_back(op("mkdir", d, fmt::format("m{}", index)));
    // An empty array and a missing or mistyped ops get different answers. A bare array of
    // operations is not accepted in place of the object.
    for (auto const& [arguments, text] : std::vector<std::pair<std::string, std::string>> {
             { Json { { "ops", many } }.dump(),
                 "一次最多 200 条，这次给了 201 条。分几次调用（比如每次 200 条），每批做完看一眼结果再继续。" },
             { R"({"ops":[]})", "ops 是空的，没有要执行的动作" },
             { R"({"ops":{}})", "缺少参数 ops：一个动作数组" },
             { R"({"op":[]})", "缺少参数 ops：一个动作数组" },
             { R"([{"action":"mkdir"}])", "缺少参数 ops：一个动作数组" },
         }) {
        auto outcome = run_text("file_ops", arguments);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, text);
    }
    // The oversized batch was refused as a whole, before its first folder was made.
    EXPECT_FALSE(fs::exists(downloads() / "m0"));
    EXPECT_TRUE(run_text("file_ops", "{").text.starts_with("参数不是合法 JSON："));
    // Exactly 200 run.
    many.erase(many.end() - 1);
    EXPECT_TRUE(run("file_ops", Json { { "ops", many } }).ok);
    // m199 is the last operation of the full batch.
    EXPECT_TRUE(fs::exists(downloads() / "m199"));
}

TEST_F(FileTools, ConfirmationAsksOutsideTheUsualFoldersAndForHiddenNames)
{
    auto h = home.home();
    auto d = downloads().string();
    fs::create_directories(h / ".ssh");
    fs::create_directories(h / ".config" / "x");
    fs::create_directories(downloads() / "box");
    fs::create_directories(h / "elsewhere");
    // A link inside Downloads that leads out of it, and below it one from outside that leads in.
    fs::create_directory_symlink(h / "elsewhere", downloads() / "link-out");
    fs::create_directory_symlink(downloads() / "box", h / "link-in");
    fs::create_directories(h / ".config" / "autostart");
    fs::create_directories(h / ".gnupg");
    // Links with harmless names that lead to hidden folders, so a check of the spelling alone
    // would miss them.
    fs::create_directory_symlink(h / ".config" / "autostart", downloads() / "autostart");
    fs::create_directory_symlink(h / ".ssh", downloads() / "ssh");
    fs::create_directory_symlink(h / ".gnupg", downloads() / "gnupg");
    fs::create_directory_symlink(downloads() / "box", downloads() / "box-link");
    write_text(downloads() / "a.txt", "a");
    struct Case {
        Json arguments;
        bool waits;
    };
    // waits is true where the user must be asked. Both ends of an operation count: the folder of
    // the item and the destination have to lie in a usual folder or on a mounted drive, and no
    // name may be hidden. A parent folder that does not exist also asks. So does a path with "..",
    // even "box/../a.txt", which leads back into Downloads.
    for (auto const& [arguments, waits] : std::vector<Case> {
             { ops({ op("move", d + "/a.txt", {}, d + "/box") }), false },
             { ops({ op("move", "~/Downloads/a.txt", {}, "~/Downloads/box") }), false },
             { ops({ op("mkdir", d, "新") }), false },
             { ops({ op("mkdir", "~/Downloads/box/", "新") }), false },
             { ops({ op("rename", d + "/a.txt", "b.txt") }), false },
             { ops({ op("rename", d + "/gone/a.txt", "b.txt") }), true },
             { ops({ op("move", d + "/a.txt", {}, (mounts / "USB").string()) }), false },
             { ops({ op("move", (h / "Desktop" / "a.txt").string(), {}, (h / "Pictures").string()) }), false },
             // A link into a place, used as the folder of the item, resolves into the place.
             { ops({ op("rename", "~/link-in/a.txt", "b.txt") }), false },
             { ops({ op("rename", "~/.ssh/id_ed25519", "x") }), true },
             { ops({ op("move", "~/.ssh/id_ed25519", {}, d) }), true },
             { ops({ op("move", "~/.config/x/settings", {}, d) }), true },
             { ops({ op("mkdir", "/etc", "x") }), true },
             { ops({ op("move", "/etc/passwd", {}, d) }), true },
             { ops({ op("move", d + "/a.txt", {}, h.string()) }), true },
             { ops({ op("move", d + "/a.txt", {}, "~") }), true },
             { ops({ op("rename", d + "/a.txt", ".x") }), true },
             { ops({ op("mkdir", d, ".hidden") }), true },
             { ops({ op("move", d + "/link-out/a.txt", {}, d) }), true },
             { ops({ op("move", d + "/../.ssh/key", {}, d) }), true },
             { ops({ op("rename", d + "/box/../a.txt", "b.txt") }), true },
             { ops({ op("mkdir", "~/Downloads/.cache", "x") }), true },
             // The place itself is not moved or renamed unasked.
             { ops({ op("rename", d, "下载2") }), true },
             { ops({ op("move", d, {}, (h / "Documents").string()) }), true },
             { ops({ op("mkdir", "/", "x") }), true },
             { ops({ op("mkdir", "~", "x") }), true },
             { ops({ op("mkdir", "relative", "x") }), true },
             // A link as the last component is judged by where it leads, as the operation follows it.
             { ops({ op("move", d + "/a.txt", {}, d + "/autostart") }), true },
             { ops({ op("move", d + "/ssh", {}, (h / "Documents").string()) }), true },
             { ops({ op("rename", d + "/gnupg", "g") }), true },
             { ops({ op("mkdir", d + "/link-out", "x") }), true },
             { ops({ op("move", d + "/a.txt", {}, d + "/box-link") }), false },
             { ops({ op("rename", d + "/box-link", "b") }), false },
             // One operation outside is enough.
             { ops({ op("mkdir", d, "ok"), op("rename", "~/.bashrc", "x") }), true },
             // Nothing that runs touches a file: refused words, unknown actions, missing paths.
             { ops({ op("delete", "~/.ssh/id_ed25519") }), false },
             { ops({ op("chmod", "/etc/passwd") }), false },
             { ops({ op("move", "", {}, "/etc") }), false },
         }) {
        // This only asks the question. Nothing is moved, so the cases cannot affect one another
        // and most of the named files need not exist.
        EXPECT_EQ(tool_needs_confirm("file_ops", arguments.dump(), {}), waits) << arguments.dump();
    }
    // Arguments that cannot be run do not ask either; the tool itself refuses them.
    for (auto const* arguments : { "", "{", "[]", R"({"ops":[]})" })
        EXPECT_FALSE(tool_needs_confirm("file_ops", arguments, {})) << arguments;
    // The table row keeps its flag.
    EXPECT_FALSE(builtin_tool("file_ops")->needs_confirm);
}

TEST_F(FileTools, AUserFolderSpeltAsTheHomeFolderOrAboveItIsNoPlaceOfItsOwn)
{
    auto h = home.home();
    write_text(h / "notes.txt", "n");
    fs::create_directories(h / ".config");
    // Spellings that lead to the home folder itself, through a trailing slash, a dot or "..", and
    // the root above it.
    for (auto spelling : { "$HOME", "$HOME/", "$HOME//", "$HOME/.", "$HOME/Downloads/..", "/" }) {
        write_text(h / ".config" / "user-dirs.dirs", fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", spelling));
        // Such an entry is ignored and the default Downloads folder is used.
        EXPECT_EQ(Platform::default_path_resolver().download_dir(), h / "Downloads") << spelling;
        // notes.txt lies directly in the home folder. If that counted as the download folder, this
        // move would go through unasked.
        EXPECT_TRUE(tool_needs_confirm(
            "file_ops", ops({ op("move", (h / "notes.txt").string(), {}, (h / "Documents").string()) }).dump(), {}))
            << spelling;
    }
    // A folder below the home folder stays a user folder, trailing slash and all.
    write_text(h / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载/\"\n");
    // Compared with paths_equal(), since the configured value ends in a slash and the expected
    // path does not.
    EXPECT_TRUE(paths_equal(*Platform::default_path_resolver().download_dir(), h / "下载"));
}

TEST_F(FileTools, AUserFolderThatLeadsToTheHomeFolderOrAboveItIsNoPlaceOfItsOwn)
{
    auto h = home.home();
    fs::create_directories(h / "code");
    write_text(h / "code" / "secret.txt", "s");
    // A folder of its own, used below to see whether a link to "/" opens up the whole file system.
    TempDir scratch;
    fs::create_directories(scratch / "box");
    auto waits = [&](Json const& arguments) { return tool_needs_confirm("file_ops", arguments.dump(), {}); };
    // Three operations on the home folder's own content, which would stop asking if a user folder
    // that leads there were accepted. auto makes this an initializer_list, whose elements live as
    // long as the variable.
    auto home_work = {
        ops({ op("move", (h / "code" / "secret.txt").string(), {}, (h / "Documents").string()) }),
        ops({ op("rename", (h / "code").string(), "code2") }),
        ops({ op("mkdir", h.string(), "new") }),
    };
    // The pictures folder replaced by a link to the home folder.
    fs::remove(h / "Pictures");
    fs::create_directory_symlink(h, h / "Pictures");
    for (auto const& arguments : home_work)
        EXPECT_TRUE(waits(arguments)) << arguments.dump();
    // Removes the link and not the home folder it leads to. A real folder takes its place, so the
    // second half tests the download entry alone.
    fs::remove(h / "Pictures");
    fs::create_directories(h / "Pictures");
    // The download folder of user-dirs.dirs set to a link to "/".
    fs::create_directory_symlink("/", h / "root-link");
    fs::create_directories(h / ".config");
    write_text(h / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/root-link\"\n");
    // The link is followed before the entry is judged, so one that leads to "/" falls back to the
    // default.
    EXPECT_EQ(Platform::default_path_resolver().download_dir(), h / "Downloads");
    // With "/" as a place, any path would lie below a user folder and neither of these two would
    // ask.
    EXPECT_TRUE(waits(ops({ op("mkdir", scratch.path().string(), "x") })));
    EXPECT_TRUE(waits(ops({ op("move", (h / "code" / "secret.txt").string(), {}, (scratch / "box").string()) })));
    for (auto const& arguments : home_work)
        EXPECT_TRUE(waits(arguments)) << arguments.dump();
    // A real folder, and a link that leads to one below the home folder, stay places of their own.
    fs::create_directories(h / "real-downloads");
    fs::create_directory_symlink(h / "real-downloads", h / "dl-link");
    write_text(h / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/dl-link\"\n");
    // The configured path is returned as written, not as the link's target.
    EXPECT_EQ(Platform::default_path_resolver().download_dir(), h / "dl-link");
    write_text(h / "real-downloads" / "a.txt", "a");
    // The item is named through the link and its folder resolves into the accepted place, so
    // nothing is asked.
    EXPECT_FALSE(waits(ops({ op("rename", (h / "dl-link" / "a.txt").string(), "b.txt") })));
}

fs::path write_bytes(fs::path const& path, std::string const& bytes)
{
    write_text(path, bytes);
    return path;
}

TEST_F(FileTools, ReadFileKeepsTheFirstCharactersOfRegularTextFilesOnly)
{
    auto d = downloads();
    std::string ten_thousand;
    // Alternates one-byte and three-byte characters: 10000 characters in 20000 bytes. A limit
    // counted in bytes would cut at another place.
    for (int index = 0; index < 10'000; ++index)
        ten_thousand += index % 2 ? "文" : "a";
    write_bytes(d / "long.txt", ten_thousand);
    auto cut = run("read_file", { { "path", "~/Downloads/long.txt" } });
    EXPECT_TRUE(cut.ok);
    // The path was given with "~", but the answer shows it expanded.
    auto expected_head = (d / "long.txt").string() + "（共 10000 字符，以下为前 8000 字符）\n\n";
    EXPECT_EQ(cut.text, expected_head + std::string(first_scalars(ten_thousand, 8000)));

    write_bytes(d / "short.txt", "第一行\n第二行\n");
    // A text within the limit has no count line and keeps its final line break.
    EXPECT_EQ(run("read_file", { { "path", (d / "short.txt").string() } }).text,
        (d / "short.txt").string() + "\n\n第一行\n第二行\n");
    write_bytes(d / "empty.txt", "");
    // An empty file is a valid text: the path and a blank line, with nothing after them.
    EXPECT_EQ(run("read_file", { { "path", (d / "empty.txt").string() } }).text, (d / "empty.txt").string() + "\n\n");

    // Three-byte characters across the read chunks: every boundary falls inside one.
    std::string wide;
    for (int index = 0; index < 100'000; ++index)
        wide += "中";
    write_bytes(d / "wide.txt", wide);
    auto wide_read = run("read_file", { { "path", (d / "wide.txt").string() } });
    // The exact count shows that a character split between two chunks is neither lost nor counted
    // twice.
    EXPECT_TRUE(wide_read.text.starts_with((d / "wide.txt").string() + "（共 100000 字符，以下为前 8000 字符）"));

    struct Case {
        std::string name;
        std::string bytes;
    };
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // "\xe9" opens a three-byte sequence that never follows, and "\xe4\xb8" is one cut short by
    // the end of the file. In late-bad.txt the wrong byte lies far beyond the 8000 characters
    // shown, so the whole file has to be checked. "\xed\xa0\x80" would encode the surrogate
    // U+D800, which UTF-8 does not allow.
    for (auto const& [name, bytes] : std::vector<Case> {
             { "image.png", png },
             { "latin1.txt", "caf\xe9" },
             { "cut-at-end.txt", wide + "\xe4\xb8" },
             { "late-bad.txt", wide + "\xff" + "ok" },
             { "surrogate.txt", "\xed\xa0\x80" },
         }) {
        write_bytes(d / name, bytes);
        auto outcome = run("read_file", { { "path", (d / name).string() } });
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.text, (d / name).string() + " 不是文本文件（含非 UTF-8 字节），这里读不了") << name;
    }

    // Opening a pipe without a writer for reading normally blocks, so a tool that did not look at
    // the file type first could hang here.
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    // /dev/zero never ends and d is a folder; both get the same answer as the pipe.
    for (auto const& path : { d / "pipe", fs::path("/dev/zero"), d })
        EXPECT_EQ(run("read_file", { { "path", path.string() } }).text,
            "读不到这个文件：" + path.string() + "（不是普通文件）");
    auto missing = run("read_file", { { "path", "~/Downloads/gone.txt" } });
    EXPECT_FALSE(missing.ok);
    // Here the system's own error text is the reason, unlike the fixed words for special files.
    EXPECT_EQ(missing.text, "读不到这个文件：" + (d / "gone.txt").string() + "（" + errno_text(ENOENT) + "）");
    EXPECT_TRUE(run("read_file", Json::object()).text == "缺少参数 path");
    EXPECT_TRUE(run_text("read_file", "").text.starts_with("工具入参不是合法 JSON（"));
    // A name that is no UTF-8 is shown lossily.
    auto odd = d / std::string("odd\xff.txt");
    write_bytes(odd, "x");
    // Called directly, because the arguments of run() are JSON, whose strings must be valid UTF-8.
    // The byte 0xFF is shown as U+FFFD, while the file is opened by its real name.
    EXPECT_EQ(read_text_file(odd.string()).text, (d / "odd\uFFFD.txt").string() + "\n\nx");
}

TEST_F(FileTools, ReadFileOfAHugeTextKeepsMemoryBounded)
{
    auto path = downloads() / "huge.txt";
    {
        // One MiB of letters with a line break as every 64th byte. The inner scope frees the block
        // and closes the file before memory is measured.
        std::string block;
        for (int index = 0; index < 1 << 20; ++index)
            block += index % 64 == 63 ? '\n' : static_cast<char>('a' + index % 26);
        std::ofstream out(path, std::ios::binary);
        for (int index = 0; index < 200; ++index)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // 200 MiB are 209715200 bytes, and as the text is ASCII this is also the character count
    // expected below.
    ASSERT_EQ(fs::file_size(path), 200u << 20);
    // VmHWM is the peak resident size of the process. It does not fall when memory is freed, so
    // even a short-lived large buffer would show in the difference.
    auto before = process_status_kib("VmHWM");
    auto outcome = read_text_file(path.string());
    auto after = process_status_kib("VmHWM");
    fs::remove(path);
    EXPECT_TRUE(outcome.ok);
    // The count covers the whole file although just its first 8000 characters are kept.
    EXPECT_TRUE(outcome.text.starts_with(path.string() + "（共 209715200 字符，以下为前 8000 字符）"))
        << outcome.text.substr(0, 200);
    // 16 MiB is less than a tenth of the file, so holding the whole text in memory would break the
    // limit.
    EXPECT_LT(after - before, 16u * 1024u) << before << " → " << after;
}

} // namespace
} // namespace Quill::Testing
