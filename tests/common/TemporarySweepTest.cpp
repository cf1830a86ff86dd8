// The start-up sweep of the temporaries a crash leaves, and the real cause of a failed whole-file write.
#include "common/TemporarySweep.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
namespace fs = std::filesystem;

TEST(TemporarySweep, NamesOfOursAndNamesOfOthers)
{
    struct Case {
        char const* name;
        bool ours;
    };
    Case const cases[] = {
        { ".notes.md.0123456789ab.tmp", true },
        { ".wf-a1b2c3d4e5f6.tmp", true },
        { ".x.0123456789ab.tmp", true },
        { ".wf-a1b2c3d4e5f.tmp", false },
        { ".notes.md.0123456789AB.tmp", false },
        { "notes.md.0123456789ab.tmp", false },
        { ".0123456789ab.tmp", false },
        { "..0123456789ab.tmp", false },
        { ".notes.md.0123456789ab.import", false },
        { ".notes.tmp", false },
        { "report.json.tmp", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_temporary_file_name(c.name), c.ours) << c.name;
    auto made = temporary_sibling_name(std::string(300, 'n'));
    ASSERT_TRUE(made);
    EXPECT_TRUE(is_temporary_file_name(*made));
    EXPECT_LE(made->size(), MAX_FILE_NAME_BYTES);
}

TEST(TemporarySweep, RemovesOnlyOurOldTemporariesWithinTheDepthAndNeverThroughALink)
{
    Testing::TempDir dir;
    auto root = dir / "library";
    auto outside = dir / "outside";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    for (auto const& path : { root / ".x.0123456789ab.tmp", root / "a" / ".wf-0123456789ab.tmp",
             root / "a" / "b" / ".deep.0123456789ab.tmp", root / "kept.txt", root / "a" / "notes.tmp",
             outside / ".y.0123456789ab.tmp" })
        Testing::write_text(path, "x");
    fs::create_directory_symlink(outside, root / "a" / "link");
    fs::create_directory(root / "a" / ".z.0123456789ab.tmp");
    auto own = ConfinedPath::in_root(root, root);
    ASSERT_TRUE(own);

    // Files newer than the cut-off belong to writes still running: kept.
    auto before = std::chrono::system_clock::now() - std::chrono::hours(1);
    EXPECT_EQ(sweep_temporary_files(*own, 2, before).value_or(99), 0u);

    auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto swept = sweep_temporary_files(*own, 1, later);
    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, 2u);
    EXPECT_FALSE(fs::exists(root / ".x.0123456789ab.tmp"));
    EXPECT_FALSE(fs::exists(root / "a" / ".wf-0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(root / "a" / "b" / ".deep.0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(root / "kept.txt"));
    EXPECT_TRUE(fs::exists(root / "a" / "notes.tmp"));
    EXPECT_TRUE(fs::exists(outside / ".y.0123456789ab.tmp"));
    EXPECT_TRUE(fs::is_directory(root / "a" / ".z.0123456789ab.tmp"));

    EXPECT_EQ(sweep_temporary_files(*own, 5, later).value_or(99), 1u);
    EXPECT_FALSE(fs::exists(root / "a" / "b" / ".deep.0123456789ab.tmp"));
    EXPECT_TRUE(fs::exists(outside / ".y.0123456789ab.tmp"));

    auto missing = ConfinedPath::in_root(dir / "none", dir / "none");
    ASSERT_TRUE(missing);
    EXPECT_EQ(sweep_temporary_files(*missing, 1, later).value_or(99), 0u);
}

// A write that fails part-way (here a file size limit, as a full disk would) answers its own number and text, not a
// generic input/output error, through the plain and the confined replace alike; nothing is left behind.
TEST(TemporarySweep, AFailedWholeFileWriteSaysItsRealCause)
{
    Testing::TempDir dir;
    pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string bytes(100000, 'b');
        int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        auto plain = replace_file_at(folder, "settings.json", bytes, std::nullopt, true);
        auto target = ConfinedPath::in_root(dir.path(), dir.path() / "shot.json");
        auto confined = confined_replace_file(*target, bytes);
        bool right = !plain && plain.error().code == EFBIG && plain.error().text == errno_text(EFBIG) && !confined
            && confined.error().code == EFBIG;
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "/dev/full is missing";
    EXPECT_EQ(write_all_or_errno(full, "x"), ENOSPC);
    ::close(full);
}

// The product Documents folder holds the person's own files too: there the sweep takes only the forms our writers
// leave (workflow writes, document copies), never a file of theirs that merely looks like a temporary.
TEST(TemporarySweep, InTheDocumentsFolderOnlyOurWritersFormsGo)
{
    struct Case {
        char const* path;
        bool ours;
    };
    Case const cases[] = {
        { "未分类/.Notes-ab12cd34.md.0123456789ab.tmp", true },
        { "Projects/site/src/.wf-0123456789ab.tmp", true },
        { ".x.0123456789ab.tmp", false },
        { "Projects/site/.report.docx.0123456789ab.tmp", false },
        { "未分类/.Notes.md.0123456789ab.tmp", false },
        { "未分类/.Notes-ab12cd34ef.md.0123456789ab.tmp", false },
        { "Projects/.wf-notes.txt.0123456789ab.tmp", false },
    };
    Testing::TempDir dir;
    auto root = dir / "product";
    for (auto const& c : cases) {
        fs::create_directories((root / c.path).parent_path());
        Testing::write_text(root / c.path, "x");
    }
    // The copy of a document whose title fills the name: its temporary's leaf is cut, its short id gone.
    auto long_copy = std::string(80 * 3, 'n') + "-ab12cd34.md";
    auto cut = temporary_sibling_name(long_copy);
    ASSERT_TRUE(cut);
    fs::create_directories(root / "未分类");
    Testing::write_text(root / "未分类" / *cut, "x");
    auto own = ConfinedPath::in_root(root, root);
    ASSERT_TRUE(own);
    auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_TRUE(sweep_temporary_files(*own, 13, later, is_documents_temporary_file_name));
    for (auto const& c : cases) {
        EXPECT_EQ(is_documents_temporary_file_name(fs::path(c.path).filename().string()), c.ours) << c.path;
        EXPECT_NE(fs::exists(root / c.path), c.ours) << c.path;
    }
    EXPECT_FALSE(fs::exists(root / "未分类" / *cut));
}
