/*
 * Checks how text files are read and saved for editing inside the application, and how a folder is
 * picked, on real files under a home folder made for each test. A read gives the text with the
 * file's size and modification time; handing that time back to a save makes the save refuse when
 * the file has changed in between. A save either puts a new file in place of the old one or writes
 * into the existing one, and comparing inode numbers shows which way was taken. Messages are
 * compared word for word, so a reworded message has to be changed here too.
 */
#include "workbench/files/TextFiles.h"
#include "support/TestSupport.h"
#include "workbench/files/Listing.h"

#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

class TextFiles : public ::testing::Test {
protected:
    ScopedHome home;
    fs::path file(std::string const& name, std::string const& bytes)
    {
        auto path = home.home() / name;
        write_text(path, bytes);
        return path;
    }
    // Follows symbolic links, as stat does, so asking about a link describes the file behind it. A
    // failed call is reported as a test failure and leaves the zeroed struct as the answer.
    static struct stat stat_of(fs::path const& path)
    {
        struct stat info { };
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return info;
    }
    // Uses the same conversion to milliseconds that the expected times are in, so the results can
    // be compared exactly, without a tolerance.
    static std::optional<std::int64_t> modified_of(fs::path const& path)
    {
        auto info = stat_of(path);
        return system_time_to_ms(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
};

// Gives the message of a result that should have failed. If it succeeded after all, the first line
// records that and the empty string is returned, so that error() is not called on a result that
// holds a value.
template<typename T>
std::string failure(ErrorOr<T> const& result)
{
    EXPECT_FALSE(result);
    return result ? std::string() : result.error().to_string();
}

} // namespace

TEST_F(TextFiles, ReadCutsAtTheLimitAndSniffsForNul)
{
    // Exactly the limit is still whole: truncated turns true only from one byte more.
    auto exact = file("exact.txt", std::string(TEXT_EDIT_LIMIT, 'a'));
    auto view = files_read_text(exact.string());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text.size(), TEXT_EDIT_LIMIT);
    EXPECT_FALSE(view->truncated);
    EXPECT_EQ(view->bytes, TEXT_EDIT_LIMIT);
    EXPECT_EQ(view->modified, modified_of(exact));

    // A multi-byte character cut by the limit becomes U+FFFD.
    auto longer = file("longer.txt", std::string(TEXT_EDIT_LIMIT - 1, 'a') + "中");
    view = files_read_text(longer.string());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->truncated);
    // The size is that of the file on disk and not of the returned text: limit - 1 letters plus
    // the three UTF-8 bytes of the last character make limit + 2.
    EXPECT_EQ(view->bytes, TEXT_EDIT_LIMIT + 2);
    EXPECT_TRUE(view->text.ends_with("a\uFFFD"));

    // The search for a NUL covers the first 8192 bytes. Index 8191 is the last byte inside that
    // range and index 8192 the first one outside, so the second file is read as text although it
    // contains a NUL.
    std::string at8192(9000, 'x');
    at8192[8191] = '\0';
    EXPECT_EQ(failure(files_read_text(file("nul-8192", at8192).string())), "这个文件看起来不是文本");
    std::string at8193(9000, 'x');
    at8193[8192] = '\0';
    view = files_read_text(file("nul-8193", at8193).string());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text.size(), 9000u);

    // The length 6 has to be given: built from the literal alone, the string would end at the
    // first NUL, after three bytes.
    EXPECT_EQ(failure(files_read_text(file("utf16.txt", std::string("\xff\xfeh\0i\0", 6)).string())),
        "这个文件看起来不是文本");
    // A byte that is not valid UTF-8 is replaced and does not make the file count as binary; only
    // a NUL does that here.
    view = files_read_text(file("latin1.txt", "caf\xe9 ok").string());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text, "caf\uFFFD ok");
    view = files_read_text(file("empty.txt", "").string());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->text, "");
    EXPECT_FALSE(view->truncated);
    EXPECT_EQ(view->bytes, 0u);

    EXPECT_EQ(failure(files_read_text("~/missing.txt")), "路径不存在，无法预览");
    EXPECT_EQ(failure(files_read_text("~")), "这是一个目录，不是文件");
    EXPECT_EQ(failure(files_read_text("/dev/null")), "这不是一个普通文件");
}

TEST_F(TextFiles, SpecialFilesAnswerAtOnce)
{
    // Opening a FIFO normally waits until the other end is opened too, and nothing here ever opens
    // it. Each call therefore runs on its own thread, where the test can limit how long it waits.
    auto fifo = home.home() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return files_read_text(fifo.string()); });
    ASSERT_EQ(read.wait_for(Testing::PATIENCE), std::future_status::ready) << "reading a FIFO blocked";
    EXPECT_EQ(failure(read.get()), "这不是一个普通文件");
    auto write = std::async(std::launch::async, [&] { return files_write_text(fifo.string(), "x", std::nullopt); });
    ASSERT_EQ(write.wait_for(Testing::PATIENCE), std::future_status::ready) << "writing a FIFO blocked";
    EXPECT_EQ(failure(write.get()), "这不是一个普通文件");
    EXPECT_EQ(failure(files_write_text("/dev/zero", "x", std::nullopt)), "这不是一个普通文件");
}

TEST_F(TextFiles, WriteChecksInOrder)
{
    auto path = file("a.txt", "old");
    auto modified = modified_of(path);
    struct Case {
        std::string path;
        std::size_t text_size;
        std::optional<std::int64_t> expected;
        std::string message;
    };
    // One byte over the limit: 524289 where 524288 is allowed, the two numbers that the expected
    // message shows.
    auto big = file("big.txt", std::string(TEXT_EDIT_LIMIT + 1, 'b'));
    // The rows fix which check wins when several would refuse. The directory row also has too much
    // text, and both size rows also carry the wrong time 1, yet each reports the earlier problem.
    // The last two rows differ from the file in time alone: one millisecond is enough, and a
    // negative time counts as a mismatch, not as a missing time.
    Case const cases[] = {
        { "~/nothing.txt", 1, std::nullopt, "这个路径已经不在了" },
        { "~", TEXT_EDIT_LIMIT + 1, 1, "这是一个目录，不能写正文" },
        { path.string(), TEXT_EDIT_LIMIT + 1, 1, "正文太大了（524289，上限 524288 字节）" },
        { big.string(), 1, 1, "这个文件有 524289 字节，超过 524288 字节的文件不支持在应用内编辑（读不全就会写短）" },
        { path.string(), 1, *modified + 1, "这个文件在别处被改过了。重新打开一次再保存，别让这次保存覆盖掉别人的改动" },
        { path.string(), 1, -5, "这个文件在别处被改过了。重新打开一次再保存，别让这次保存覆盖掉别人的改动" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(failure(files_write_text(c.path, std::string(c.text_size, 'n'), c.expected)), c.message) << c.path;
    // A refused save must have no effect: the old text stays and the missing file is not created.
    EXPECT_EQ(read_text(path), "old");
    EXPECT_FALSE(fs::exists(home.home() / "nothing.txt"));

    // Text of exactly the limit together with the right time passes all the checks.
    auto saved = files_write_text(path.string(), std::string(TEXT_EDIT_LIMIT, 'n'), modified);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->bytes, TEXT_EDIT_LIMIT);
    EXPECT_EQ(saved->modified, modified_of(path));

    // Someone else changes the file; the stale time is refused and the file keeps their text.
    write_text(path, "theirs");
    // The time is set by hand because two writes can fall into the same millisecond, and the
    // change would then not show in the time.
    timespec later[2] = { { 2'000'000'000, 0 }, { 2'000'000'000, 0 } };
    ::utimensat(AT_FDCWD, path.c_str(), later, 0);
    EXPECT_EQ(failure(files_write_text(path.string(), "mine", saved->modified)),
        "这个文件在别处被改过了。重新打开一次再保存，别让这次保存覆盖掉别人的改动");
    EXPECT_EQ(read_text(path), "theirs");
    // Without a time there is no check.
    EXPECT_TRUE(files_write_text(path.string(), "mine\r\n", std::nullopt));
    // Line endings reach the disk as given; CRLF is not turned into LF.
    EXPECT_EQ(read_text(path), "mine\r\n");
}

TEST_F(TextFiles, SaveReplacesAtomicallyKeepingModeLinksAndHardLinks)
{
    auto path = file("mode.txt", "x");
    ::chmod(path.c_str(), 0640);
    // A file put in place of another has a different inode, while a write in place keeps it.
    auto inode = stat_of(path).st_ino;
    ASSERT_TRUE(files_write_text(path.string(), "new text", std::nullopt));
    EXPECT_EQ(read_text(path), "new text");
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
    EXPECT_NE(stat_of(path).st_ino, inode) << "a single-link file is replaced by a new one";

    // The save has to replace the file behind the link. Replacing the link itself would leave
    // mode.txt with its old text.
    fs::create_symlink(path, home.home() / "link.txt");
    ASSERT_TRUE(files_write_text((home.home() / "link.txt").string(), "through the link", std::nullopt));
    EXPECT_TRUE(fs::is_symlink(home.home() / "link.txt"));
    EXPECT_EQ(read_text(path), "through the link");

    // With two names on one inode, replacing the file under one name would leave the other with
    // the old text, so this save must write in place. The inode is read again because the saves
    // before this one changed it.
    fs::create_hard_link(path, home.home() / "second-name.txt");
    inode = stat_of(path).st_ino;
    ASSERT_TRUE(files_write_text(path.string(), "both names", std::nullopt));
    EXPECT_EQ(stat_of(path).st_ino, inode);
    EXPECT_EQ(read_text(home.home() / "second-name.txt"), "both names");

    // A name too long for a temporary sibling is written in place.
    auto long_name = file(std::string(250, 'l'), "short");
    ASSERT_TRUE(files_write_text(long_name.string(), "long name saved", std::nullopt));
    EXPECT_EQ(read_text(long_name), "long name saved");
    // Removed so that the listing below holds just the three short names.
    fs::remove(long_name);

    // Nothing but the file itself is left in its folder.
    std::vector<std::string> left;
    // The order of a directory iterator is unspecified, hence the sort before comparing.
    for (auto const& entry : fs::directory_iterator(home.home()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "link.txt", "mode.txt", "second-name.txt" }));
}

// A writable file in a folder its user cannot write: no temporary sibling can be made there, so the save writes
// the file in place. Run as an ordinary user in a child process, since the test may run as root.
TEST_F(TextFiles, SaveInAFolderTheUserCannotWriteWritesInPlace)
{
    auto folder = home.home() / "shared";
    auto path = folder / "notes.txt";
    write_text(path, "old");
    // The home must let another user pass through, the folder must refuse new files, and the file
    // itself must be writable by everyone.
    for (auto const& [item, mode] :
        std::vector<std::pair<fs::path, mode_t>> { { home.home(), 0755 }, { folder, 0555 }, { path, 0666 } })
        ASSERT_EQ(::chmod(item.c_str(), mode), 0);
    // The child leaves through _exit, so it runs neither destructors nor exit handlers that belong
    // to the parent. Its exit code carries the result: 0 saved, 1 save refused, 3 could not change
    // user.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (::access(folder.c_str(), W_OK) == 0)
            ::_exit(4);
        auto saved = files_write_text(path.string(), "saved in place", std::nullopt);
        ::_exit(saved ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 4: this user can write the folder after all, so the case cannot be shown here.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(path), "saved in place");
    ::chmod(folder.c_str(), 0755);
}

// Only the exact mode "move" or "copy" changes the question, and only the exact language "en"
// makes it English. "Move" therefore asks the general question, and "en-US" gets the Chinese text.
TEST(FolderPicker, PromptsAndAnswers)
{
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> lang;
        std::string prompt;
    };
    Case const cases[] = {
        { "move", "en", "Move to which folder?" },
        { "copy", "en", "Copy to which folder?" },
        { "open", "en", "Open which folder?" },
        { "rename", "en", "Open which folder?" },
        { std::nullopt, std::nullopt, "打开哪个文件夹" },
        { "move", "EN", "移动到哪个文件夹" },
        { "copy", "en-US", "复制到哪个文件夹" },
        { "Move", "zh", "打开哪个文件夹" },
    };
    for (auto const& c : cases) {
        // The dialog answers with a slash at the end, which the picker takes off before returning
        // the path.
        auto dialog = Platform::ScriptedFileDialog::answering("/home/someone/Documents/");
        auto answer = files_pick_folder(dialog, c.mode, c.lang);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "/home/someone/Documents");
        EXPECT_EQ(dialog.folder_prompts(), std::vector<std::string> { c.prompt });
    }
    // Cancelling is a success that holds no path, which callers must keep apart from the failure
    // tested last.
    auto cancelled = Platform::ScriptedFileDialog::cancelled();
    EXPECT_EQ(*files_pick_folder(cancelled, "move", "en"), std::nullopt);
    // The root is the one path that keeps its slash, as nothing would be left without it.
    auto root = Platform::ScriptedFileDialog::answering("/");
    EXPECT_EQ(*files_pick_folder(root, {}, {}), "/");
    // Only the slash is cut; a space at the end is part of the folder's name.
    auto spaced = Platform::ScriptedFileDialog::answering("/srv/ends in space /");
    EXPECT_EQ(*files_pick_folder(spaced, {}, {}), "/srv/ends in space ");
    auto broken = Platform::ScriptedFileDialog::failing("no display to show a file dialog on");
    EXPECT_EQ(failure(files_pick_folder(broken, {}, {})), "打不开系统选择框：no display to show a file dialog on");
}
