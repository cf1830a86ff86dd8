#include "workbench/files/FileOps.h"
#include "common/UserPath.h"
#include "files/OtherFileSystem.h"
#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

std::string message_of(Error const& error)
{
    return error.to_string();
}

template<typename T>
std::string failure(ErrorOr<T> const& result)
{
    EXPECT_FALSE(result) << "expected a failure";
    return result ? std::string() : message_of(result.error());
}

struct stat stat_of(fs::path const& path)
{
    struct stat info { };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class FileOps : public ::testing::Test {
protected:
    ScopedHome home;
    fs::path root() const { return home.home() / "work"; }
    void SetUp() override { fs::create_directories(root()); }
    fs::path make_file(fs::path const& path, std::string const& text = "x")
    {
        fs::create_directories(path.parent_path());
        write_text(path, text);
        return path;
    }
};

} // namespace

TEST(FileNames, CheckTable)
{
    struct Case {
        std::string name;
        std::string answer; // the trimmed name, or the message
        bool ok;
    };
    std::string const chinese85 = [] {
        std::string text;
        for (int i = 0; i < 85; ++i)
            text += "文";
        return text;
    }();
    Case const cases[] = {
        { "  report.pdf \t", "report.pdf", true },
        { "\u3000笔记\u3000", "笔记", true },
        { "\u3000", "名字不能为空", false },
        { "   ", "名字不能为空", false },
        { "", "名字不能为空", false },
        { ".", "这个名字不能用", false },
        { " .. ", "这个名字不能用", false },
        { "a/b", "名字里不能有 /", false },
        { "a\\b", "名字里不能有 \\", false },
        { "x:y", "名字里不能有 :", false },
        { "what?", "名字里不能有 ?", false },
        { "<a|b>", "名字里不能有 <", false },
        { "a|b*", "名字里不能有 |", false },
        { "say \"hi\"", "名字里不能有 \"", false },
        // Control characters, C1 and bidirectional controls are named by their number, never shown.
        { std::string("nul\0here", 8), "名字里不能有控制字符（U+0000）", false },
        { "a\nb.txt", "名字里不能有控制字符（U+000A）", false },
        { "tab\there", "名字里不能有控制字符（U+0009）", false },
        { "del\x7f", "名字里不能有控制字符（U+007F）", false },
        { "c1\u0085x", "名字里不能有控制字符（U+0085）", false },
        { "invoice\u202Efdp.exe", "名字里不能有控制字符（U+202E）", false },
        { "x\u2066y\u2069", "名字里不能有控制字符（U+2066）", false },
        { "x\u200Fy", "名字里不能有控制字符（U+200F）", false },
        { "零宽\u200Dok", "零宽\u200Dok", true },
        { "bad\xff\xfeutf8", "bad\xff\xfeutf8", true },
        { "trailing.", "名字不能以点或空格结尾", false },
        { "..hidden", "..hidden", true },
        { ".env", ".env", true },
        { std::string(255, 'a'), std::string(255, 'a'), true },
        { std::string(256, 'a'), "名字太长了（256 字节，最多 255）", false },
        { chinese85, chinese85, true },
        { chinese85 + "文", "名字太长了（258 字节，最多 255）", false },
    };
    for (auto const& c : cases) {
        auto checked = files_check_name(c.name);
        if (c.ok) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().to_string();
            EXPECT_EQ(*checked, c.answer);
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().to_string(), c.answer) << c.name;
            EXPECT_EQ(checked.error().kind(), Error::Kind::Message);
        }
    }
}

TEST(FileNames, OperationLabels)
{
    std::pair<char const*, char const*> const cases[] = {
        { "move", "移动" },
        { "copy", "复制" },
        { "rename", "改名" },
        { "mkdir", "新建文件夹" },
        { "Move", "处理" },
        { "delete", "处理" },
        { "", "处理" },
        { "mkdir ", "处理" },
    };
    for (auto [word, label] : cases)
        EXPECT_EQ(files_op_label(word), label) << word;
}

TEST(PathRules, EqualAndWithin)
{
    struct Case {
        char const* a;
        char const* b;
        bool equal;
        bool within; // b within a
    };
    Case const cases[] = {
        { "/a/b", "/a/b", true, true },
        { "/a//b", "/a/b", true, true },
        { "/a/b/", "/a/b", true, true },
        { "/a/./b", "/a/b", true, true },
        { "/a/b/.", "/a/b", true, true },
        { "./a", "a", false, false },
        { "a", "./a", false, false },
        { "/a/b/..", "/a", false, false },
        { "/a", "/a/b/..", false, true },
        { "/a/b", "/a/bc", false, false },
        { "/a/b", "/a/b/c", false, true },
        { "/a/b/c", "/a/b", false, false },
        { "/A/b", "/a/b", false, false },
        { "/", "/x", false, true },
        { "/", "//", true, true },
        { "a/b", "/a/b", false, false },
        { "", "", true, true },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
        EXPECT_EQ(path_within(c.a, c.b), c.within) << c.b << " within " << c.a;
    }
}

TEST(PathRules, ExpandUserPath)
{
    ScopedEnv env("HOME", "/home/tester");
    std::pair<char const*, char const*> const cases[] = {
        { "", "/home/tester" },
        { "  ~ ", "/home/tester" },
        { "~", "/home/tester" },
        { "~/Documents", "/home/tester/Documents" },
        { "Documents", "/home/tester/Documents" },
        { "\u3000/etc/hosts ", "/etc/hosts" },
        { "~//etc", "/home/tester//etc" },
        { "~user/x", "/home/tester/~user/x" },
        { "../outside", "/home/tester/../outside" },
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(expand_user_path(text).native(), expected) << text;
    // An empty HOME leaves the text relative instead of making it absolute below "/".
    env.set("HOME", "");
    EXPECT_EQ(expand_user_path("~/Documents").native(), "Documents");
    EXPECT_EQ(expand_user_path("/etc").native(), "/etc");
}

TEST_F(FileOps, FreeDestinationNames)
{
    make_file(root() / "report.pdf");
    make_file(root() / "report (2).pdf");
    make_file(root() / ".env");
    make_file(root() / "archive.tar.gz");
    make_file(root() / "README");
    fs::create_symlink("missing-target", root() / "dangling");
    std::pair<char const*, char const*> const cases[] = {
        { "report.pdf", "report (3).pdf" },
        { ".env", ".env (2)" },
        { "archive.tar.gz", "archive.tar (2).gz" },
        { "README", "README (2)" },
        { "new.txt", "new.txt" },
        { "dangling", "dangling (2)" },
    };
    for (auto [name, expected] : cases)
        EXPECT_EQ(files_free_dest_path(root(), name), root() / expected) << name;
}

TEST_F(FileOps, FreeDestinationAfterAllNumbersTaken)
{
    make_file(root() / "a.txt");
    for (int n = 2; n <= 999; ++n)
        make_file(root() / fmt::format("a ({}).txt", n));
    auto before = std::time(nullptr);
    auto chosen = files_free_dest_path(root(), "a.txt").filename().string();
    auto after = std::time(nullptr);
    ASSERT_TRUE(chosen.starts_with("a-") && chosen.ends_with(".txt")) << chosen;
    auto seconds = std::stoll(chosen.substr(2, chosen.size() - 6));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST_F(FileOps, ResolveAndGuard)
{
    make_file(root() / "real" / "file.txt");
    fs::create_symlink(root() / "real", root() / "link");
    auto resolved = files_resolve_existing("~/work/link/../link/./file.txt");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, fs::canonical(root() / "real" / "file.txt"));
    fs::create_symlink("loop-b", root() / "loop-a");
    fs::create_symlink("loop-a", root() / "loop-b");
    for (auto text : { "~/work/missing", "~/work/loop-a", "~/work/dangling", "/nonexistent/x" })
        EXPECT_EQ(failure(files_resolve_existing(text)), "这个路径已经不在了") << text;
    EXPECT_EQ(failure(files_resolve_existing(std::string("~/work\0/../..", 13))), "这个路径已经不在了");

    for (auto text : { "", "~", "/", "~/work/..", "//" })
        EXPECT_EQ(failure(files_guard_home_root(*files_resolve_existing(text))), "家目录和磁盘根目录不能改名或移动")
            << text;
    EXPECT_TRUE(files_guard_home_root(root()));
}

TEST_F(FileOps, Rename)
{
    auto file = make_file(root() / "a.txt", "A");
    auto renamed = files_rename_path(file.string(), "  b.txt ");
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(*renamed, (root() / "b.txt").string());
    EXPECT_EQ(read_text(root() / "b.txt"), "A");
    EXPECT_FALSE(fs::exists(file));

    // The same name answers the path, nothing changes.
    EXPECT_EQ(*files_rename_path((root() / "b.txt").string(), "b.txt"), (root() / "b.txt").string());

    make_file(root() / "c.txt", "C");
    EXPECT_EQ(failure(files_rename_path((root() / "b.txt").string(), "c.txt")), "「c.txt」已经存在了");
    EXPECT_EQ(read_text(root() / "c.txt"), "C");
    EXPECT_EQ(failure(files_rename_path((root() / "b.txt").string(), "x/y")), "名字里不能有 /");
    EXPECT_EQ(failure(files_rename_path((root() / "nope").string(), "z")), "这个路径已经不在了");
    EXPECT_EQ(failure(files_rename_path("~", "z")), "家目录和磁盘根目录不能改名或移动");
    EXPECT_EQ(failure(files_rename_path("/", "z")), "家目录和磁盘根目录不能改名或移动");

    // A dangling link at the new name is something existing: never replaced.
    fs::create_symlink("nowhere", root() / "dangling");
    EXPECT_EQ(failure(files_rename_path((root() / "b.txt").string(), "dangling")), "「dangling」已经存在了");
    EXPECT_TRUE(fs::is_symlink(root() / "dangling"));

    // Through a link the linked item is renamed; the link stays as it was.
    fs::create_symlink(root() / "c.txt", root() / "to-c");
    EXPECT_EQ(*files_rename_path((root() / "to-c").string(), "d.txt"), (root() / "d.txt").string());
    EXPECT_TRUE(fs::is_symlink(root() / "to-c"));
}

TEST_F(FileOps, CaseOnlyRenameNeverReplacesAnotherFile)
{
    auto upper = make_file(root() / "Notes.txt", "upper");
    auto lower = make_file(root() / "notes.txt", "lower");
    EXPECT_EQ(failure(files_rename_path(upper.string(), "notes.txt")), "「notes.txt」已经存在了");
    EXPECT_EQ(read_text(upper), "upper");
    EXPECT_EQ(read_text(lower), "lower");
    EXPECT_FALSE(fs::exists(root() / fmt::format(".zvk-rename-{}", ::getpid())));

    fs::remove(lower);
    auto renamed = files_rename_path(upper.string(), "notes.txt");
    ASSERT_TRUE(renamed) << renamed.error().to_string();
    EXPECT_EQ(*renamed, lower.string());
    EXPECT_EQ(read_text(lower), "upper");
    EXPECT_FALSE(fs::exists(upper));

    // A second name of the same file (a hard link) differing in case: the two-step rename cannot place it, and the
    // item goes back under its own name.
    fs::create_hard_link(lower, root() / "NOTES.txt");
    EXPECT_EQ(failure(files_rename_path(lower.string(), "NOTES.txt")), "「NOTES.txt」已经存在了");
    EXPECT_EQ(read_text(lower), "upper");
    EXPECT_EQ(read_text(root() / "NOTES.txt"), "upper");
}

TEST_F(FileOps, MakeDir)
{
    auto made = files_make_dir(root().string(), " new ");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, (root() / "new").string());
    EXPECT_TRUE(fs::is_directory(root() / "new"));
    EXPECT_EQ(failure(files_make_dir(root().string(), "new")), "「new」已经存在了");
    EXPECT_EQ(failure(files_make_dir(root().string(), "\u3000")), "名字不能为空");
    auto file = make_file(root() / "plain.txt");
    EXPECT_EQ(failure(files_make_dir(file.string(), "x")), "要在这个地方新建，但它不是一个目录");
    EXPECT_EQ(failure(files_make_dir((root() / "missing").string(), "x")), "这个路径已经不在了");
    fs::create_symlink("nowhere", root() / "dangling");
    EXPECT_EQ(failure(files_make_dir(root().string(), "dangling")), "「dangling」已经存在了");
    // The name check comes before the folder is looked at.
    EXPECT_EQ(failure(files_make_dir((root() / "missing").string(), "..")), "这个名字不能用");
}

TEST_F(FileOps, CreateEmptyFile)
{
    auto made = files_create_empty(root().string(), "note.md");
    ASSERT_TRUE(made);
    EXPECT_EQ(fs::file_size(root() / "note.md"), 0u);
    write_text(root() / "note.md", "kept");
    EXPECT_EQ(failure(files_create_empty(root().string(), "note.md")), "「note.md」已经存在了");
    EXPECT_EQ(read_text(root() / "note.md"), "kept");
    fs::create_symlink(root() / "elsewhere.txt", root() / "dangling");
    EXPECT_EQ(failure(files_create_empty(root().string(), "dangling")), "「dangling」已经存在了");
    EXPECT_FALSE(fs::exists(root() / "elsewhere.txt"));
}

TEST_F(FileOps, MoveWithinOneFileSystem)
{
    Platform::RecordingTrash trash;
    auto file = make_file(root() / "a.txt", "first");
    make_file(root() / "dest" / "a.txt", "existing");
    auto moved = files_move_path(file.string(), (root() / "dest").string(), trash);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, (root() / "dest" / "a (2).txt").string());
    EXPECT_EQ(read_text(root() / "dest" / "a (2).txt"), "first");
    EXPECT_EQ(read_text(root() / "dest" / "a.txt"), "existing");
    EXPECT_TRUE(trash.trashed().empty());

    fs::create_directories(root() / "tree" / "sub");
    struct Case {
        fs::path source;
        fs::path folder;
        std::string message;
    };
    Case const cases[] = {
        { root() / "tree", root() / "tree", "不能把一个文件夹移动到它自己里面" },
        { root() / "tree", root() / "tree" / "sub", "不能把一个文件夹移动到它自己里面" },
        { root() / "tree" / "sub", root() / "tree", "它已经在这个文件夹里了，不需要移动" },
        { root() / "tree", root() / "dest" / "a.txt", "目标不是一个文件夹" },
        { root() / "gone", root() / "dest", "这个路径已经不在了" },
        { root() / "tree", root() / "gone", "这个路径已经不在了" },
        { home.home(), root() / "dest", "家目录和磁盘根目录不能改名或移动" },
        { "/", root() / "dest", "家目录和磁盘根目录不能改名或移动" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(files_move_path(c.source.string(), c.folder.string(), trash)), c.message) << c.source;
    // A dangling link in the destination keeps its name; the moved item takes the next one.
    auto linked = make_file(root() / "linked.txt", "moved");
    fs::create_symlink("nowhere", root() / "dest" / "linked.txt");
    EXPECT_EQ(*files_move_path(linked.string(), (root() / "dest").string(), trash),
        (root() / "dest" / "linked (2).txt").string());
    EXPECT_TRUE(fs::is_symlink(root() / "dest" / "linked.txt"));
    auto again = make_file(root() / "other" / "linked.txt", "copied");
    EXPECT_EQ(
        *files_copy_into(again.string(), (root() / "dest").string()), (root() / "dest" / "linked (3).txt").string());

    // A sibling whose name begins with the folder's name is not inside it.
    fs::create_directories(root() / "tree-2");
    EXPECT_TRUE(files_move_path((root() / "tree").string(), (root() / "tree-2").string(), trash));
    EXPECT_TRUE(fs::is_directory(root() / "tree-2" / "tree" / "sub"));
}

TEST_F(FileOps, ConcurrentMovesIntoOneFolderKeepEveryFile)
{
    Platform::RecordingTrash trash;
    constexpr int count = 16;
    fs::create_directories(root() / "into");
    for (int index = 0; index < count; ++index)
        make_file(root() / fmt::format("from-{}", index) / "same.txt", std::to_string(index));
    std::atomic<int> ready { 0 };
    std::vector<std::future<ErrorOr<std::string>>> moves;
    for (int index = 0; index < count; ++index) {
        moves.push_back(std::async(std::launch::async, [&, index] {
            ++ready;
            while (ready < count)
                std::this_thread::yield();
            return files_move_path(
                (root() / fmt::format("from-{}", index) / "same.txt").string(), (root() / "into").string(), trash);
        }));
    }
    std::set<std::string> contents;
    std::set<std::string> paths;
    for (auto& move : moves) {
        auto moved = move.get();
        ASSERT_TRUE(moved) << moved.error().to_string();
        paths.insert(*moved);
        contents.insert(read_text(*moved));
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "into"), fs::directory_iterator()), count);
}

TEST_F(FileOps, CopyTreeKeepsLinksAndPermissions)
{
    auto source = root() / "src";
    make_file(source / "a.txt", "alpha");
    make_file(source / "deep" / "b.bin", std::string("\0\1\2", 3));
    fs::create_directories(source / "private");
    ::chmod((source / "private").c_str(), 0700);
    ::chmod((source / "a.txt").c_str(), 0640);
    fs::create_symlink("../a.txt", source / "deep" / "link");
    fs::create_symlink("nowhere", source / "dangling");
    auto copied = files_copy_into(source.string(), root().string());
    ASSERT_TRUE(copied) << copied.error().to_string();
    auto copy = root() / "src (2)";
    EXPECT_EQ(*copied, copy.string());
    EXPECT_EQ(read_text(copy / "a.txt"), "alpha");
    EXPECT_EQ(read_text(copy / "deep" / "b.bin"), std::string("\0\1\2", 3));
    EXPECT_EQ(fs::read_symlink(copy / "deep" / "link"), "../a.txt");
    EXPECT_EQ(fs::read_symlink(copy / "dangling"), "nowhere");
    EXPECT_EQ(stat_of(copy / "private").st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(copy / "a.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(stat_of(copy).st_mode & 07777, stat_of(source).st_mode & 07777);

    // A second copy of a file into its own folder takes the next number.
    EXPECT_EQ(*files_copy_into((source / "a.txt").string(), source.string()), (source / "a (2).txt").string());
    EXPECT_EQ(*files_copy_into((source / "a.txt").string(), source.string()), (source / "a (3).txt").string());

    EXPECT_EQ(failure(files_copy_into(source.string(), (source / "deep").string())),
        "不能把一个文件夹复制到它自己里面（会无限递归）");
    EXPECT_EQ(failure(files_copy_into(source.string(), (source / "a.txt").string())), "目标不是一个文件夹");
    EXPECT_EQ(failure(files_copy_into((root() / "gone").string(), root().string())), "这个路径已经不在了");
    EXPECT_EQ(failure(files_copy_tree(source / "a.txt", source / "a (2).txt")), "文件错误：File exists");
}

TEST_F(FileOps, SpecialFilesEndACopyAtOnce)
{
    auto source = root() / "with-fifo";
    make_file(source / "a.txt");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    // Nothing ever writes to the FIFO: a copy that opened it would wait for good (a minute here, as a guard).
    auto copy = std::async(std::launch::async, [&] { return files_copy_into(source.string(), root().string()); });
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the copy blocked on a FIFO";
    auto message = failure(copy.get());
    EXPECT_EQ(message, fmt::format("「{}」不是普通文件、文件夹或链接，不能复制", (source / "pipe").string()));
    // A FIFO as the item itself, and a device node.
    EXPECT_FALSE(files_copy_into((source / "pipe").string(), root().string()));
    auto device = files_copy_into("/dev/zero", root().string());
    EXPECT_EQ(failure(device), "「/dev/zero」不是普通文件、文件夹或链接，不能复制");
}

TEST_F(FileOps, TrashRefusesHomeAndRoot)
{
    Platform::RecordingTrash trash;
    auto file = make_file(root() / "old.txt");
    EXPECT_TRUE(files_move_to_trash(file.string(), trash));
    ASSERT_EQ(trash.trashed().size(), 1u);
    EXPECT_EQ(trash.trashed()[0], file);
    for (auto text : { "~", "", "/", "~/." })
        EXPECT_EQ(failure(files_move_to_trash(text, trash)), "不能把家目录或磁盘根目录移到废纸篓") << text;
    EXPECT_EQ(failure(files_move_to_trash((root() / "gone").string(), trash)), "这个路径已经不在了");
    Platform::RecordingTrash broken("Trashing on system internal mounts is not supported");
    EXPECT_EQ(failure(files_move_to_trash(file.string(), broken)),
        "移到废纸篓失败：Trashing on system internal mounts is not supported");
    EXPECT_EQ(trash.trashed().size(), 1u);
}

TEST_F(FileOps, MoveAcrossFileSystemsWithABrokenTrashKeepsBothCopies)
{
    auto elsewhere = other_file_system(root());
    if (!elsewhere)
        GTEST_SKIP() << "/dev/shm shares the temporary folder's device";
    auto landing = *elsewhere / fmt::format("quill-files-{}", ::getpid());
    fs::create_directories(landing);
    auto source = make_file(root() / "tree" / "inner.txt", "payload").parent_path();
    Platform::RecordingTrash broken("no Trash here");
    auto moved = files_move_path(source.string(), landing.string(), broken);
    EXPECT_EQ(failure(moved), "已经复制到新位置，但原位置的那份没进废纸篓：no Trash here（两处都有，别重复使用）");
    EXPECT_EQ(read_text(landing / "tree" / "inner.txt"), "payload");
    EXPECT_EQ(read_text(source / "inner.txt"), "payload");
    ASSERT_EQ(broken.trashed().size(), 1u);
    EXPECT_EQ(broken.trashed()[0], fs::canonical(source));
    fs::remove_all(landing);
}

TEST_F(FileOps, NamesThatAreNotUtf8KeepTheirBytes)
{
    Platform::RecordingTrash trash;
    auto odd = make_file(root() / "caf\xe9.txt", "bytes");
    fs::create_directories(root() / "into");
    auto moved = files_move_path(odd.string(), (root() / "into").string(), trash);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, (root() / "into" / "caf\uFFFD.txt").string());
    EXPECT_EQ(read_text(root() / "into" / "caf\xe9.txt"), "bytes");
    auto copied = files_copy_into((root() / "into" / "caf\xe9.txt").string(), (root() / "into").string());
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, (root() / "into" / "caf\uFFFD (2).txt").string());
    EXPECT_TRUE(fs::exists(root() / "into" / "caf\xe9 (2).txt"));
}
