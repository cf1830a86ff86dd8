// Reading a whole file within a size limit.
#include "common/Files.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quill;

TEST(Files, ReadWithLimit)
{
    Testing::TempDir folder;
    auto path = folder / "ten.txt";
    ASSERT_TRUE(replace_file(path, "0123456789"));

    struct Case {
        std::uint64_t limit;
        std::optional<std::string> error; // none: the whole file is read
    };
    Case const cases[] = {
        { 10, std::nullopt },
        { 11, std::nullopt },
        { 9, "文件超过 9 字节的上限" },
        { 1 << 20, std::nullopt },
    };
    for (auto const& c : cases) {
        auto bytes = read_file_bytes(path, c.limit);
        if (c.error) {
            ASSERT_FALSE(bytes) << c.limit;
            EXPECT_EQ(bytes.error(), *c.error);
        } else {
            ASSERT_TRUE(bytes) << c.limit << ": " << bytes.error();
            EXPECT_EQ(*bytes, "0123456789");
        }
    }
    EXPECT_EQ(read_file_bytes(path).value_or(""), "0123456789");

    // A descriptor whose size says nothing (a device) is cut off by the reading itself.
    int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto endless = read_fd_bytes(zero, 200000);
    ::close(zero);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "文件超过 200000 字节的上限");

    // Where a file is expected, anything else is refused at once: a FIFO with no writer would otherwise hold the
    // reader for ever, a device feed it without end.
    auto fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (auto const& path : { fifo, std::filesystem::path("/dev/zero") }) {
        auto whole = read_file_bytes(path, 200000);
        ASSERT_FALSE(whole) << path;
        EXPECT_EQ(whole.error(), path.string() + " 不是普通文件");
        auto prefix = read_file_prefix(path, 16);
        ASSERT_FALSE(prefix) << path;
        EXPECT_EQ(prefix.error(), path.string() + " 不是普通文件");
    }

    auto missing = read_file_bytes(folder / "missing.txt", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), errno_text(ENOENT));
}

TEST(Files, ReplaceFileReplacesALinkInsteadOfWritingThroughIt)
{
    Testing::TempDir folder;
    auto victim = folder / "bashrc";
    ASSERT_TRUE(replace_file(victim, "export KEEP=1\n"));
    ::chmod(victim.c_str(), 0640);
    auto copy = folder / "copy.md";
    std::filesystem::create_symlink(victim, copy);
    ASSERT_TRUE(replace_file(copy, "# the document\n"));
    EXPECT_EQ(read_file_bytes(victim).value_or(""), "export KEEP=1\n");
    EXPECT_FALSE(std::filesystem::is_symlink(copy));
    EXPECT_EQ(read_file_bytes(copy).value_or(""), "# the document\n");

    // A regular file keeps its permission bits, and no temporary sibling is left behind.
    ASSERT_TRUE(replace_file(victim, "export KEEP=2\n"));
    struct stat info { };
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

// Never replacing holds with the no-replace flag and without it (the link, or test-and-rename, fallback).
TEST(Files, RenameNoReplaceWithAndWithoutTheFlag)
{
    for (bool unsupported : { false, true }) {
        set_rename_no_replace_unsupported_for_testing(unsupported);
        Testing::TempDir folder;
        Testing::write_text(folder / "a.txt", "a");
        Testing::write_text(folder / "taken.txt", "taken");
        Testing::write_text(folder / "dir" / "inner.txt", "inner");
        std::filesystem::create_directories(folder / "busy");
        std::filesystem::create_symlink("a.txt", folder / "link");
        struct Case {
            char const* from;
            char const* to;
            int error;
        };
        Case const cases[] = {
            { "a.txt", "taken.txt", EEXIST },
            { "dir", "busy", EEXIST },
            { "a.txt", "busy", EEXIST },
            { "missing", "free", ENOENT },
            { "a.txt", "b.txt", 0 },
            { "dir", "dir2", 0 },
            { "link", "link2", 0 },
        };
        for (auto const& c : cases)
            EXPECT_EQ(rename_no_replace(folder / c.from, folder / c.to), c.error) << c.from << " " << unsupported;
        EXPECT_EQ(Testing::read_text(folder / "taken.txt"), "taken");
        EXPECT_EQ(Testing::read_text(folder / "b.txt"), "a");
        EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
        EXPECT_EQ(Testing::read_text(folder / "dir2" / "inner.txt"), "inner");
        EXPECT_EQ(std::filesystem::read_symlink(folder / "link2"), "a.txt");
        EXPECT_FALSE(std::filesystem::is_symlink(folder / "link"));
    }
    set_rename_no_replace_unsupported_for_testing(false);
}
