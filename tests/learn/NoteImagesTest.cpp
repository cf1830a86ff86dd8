#include "LearnFixture.h"

#include "commands_decl/Gates.h"
#include "common/Crypto.h"
#include "data_scope/DataScope.h"
#include "learn/NoteImages.h"
#include "support/TestSupport.h"

#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// The clock's START in the zone below.
constexpr char const* STAMP = "20251206-134640-123";

class LearnNoteImages : public LearnFixture {
protected:
    void SetUp() override
    {
        LearnFixture::SetUp();
        folder = home.home() / "Documents" / "学习笔记" / "acct1" / "媒体";
    }
    Json store(std::string const& name, std::string const& data)
    {
        return call("learn_note_image", { { "name", name }, { "dataBase64", data } });
    }
    std::string refused(std::string const& name, std::string const& data)
    {
        return refusal("learn_note_image", { { "name", name }, { "dataBase64", data } });
    }
    std::vector<std::string> files_in(fs::path const& where)
    {
        std::vector<std::string> names;
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(where, error))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    ScopedHome home;
    ScopedTimeZone zone { "CST-8" };
    fs::path folder;
};

// A resolver that knows no folder at all, or only the application's data folder.
class FailingResolver final : public Platform::PathResolver {
public:
    explicit FailingResolver(std::optional<fs::path> data)
        : m_data(std::move(data))
    {
    }
    Result<fs::path> document_dir() const override { return fail("no documents"); }
    Result<fs::path> app_config_dir() const override { return fail("no config"); }
    Result<fs::path> app_cache_dir() const override { return fail("no cache"); }
    Result<fs::path> app_log_dir() const override { return fail("no logs"); }
    Result<fs::path> download_dir() const override { return fail("no downloads"); }
    Result<fs::path> picture_dir() const override { return fail("no pictures"); }
    Result<fs::path> app_data_dir() const override
    {
        if (m_data)
            return *m_data;
        return fail("没有可用的主目录");
    }

private:
    std::optional<fs::path> m_data;
};

CivilDateTime stamp_time()
{
    return { .year = 2026, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5, .millisecond = 6 };
}

// In a child process: stores an 8 KiB picture under a file size limit of 1 KiB, with SIGXFSZ ignored so that the
// write fails instead of ending the process. Answers 0 when the store failed with the write text and left no file.
int store_with_file_size_limit(fs::path const& base)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit { 1024, 1024 };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    auto stored = store_note_image(
        FailingResolver(base), "acct1", "a.png", base64_encode(std::string(8192, 'p')), stamp_time());
    if (stored) {
        std::fprintf(stderr, "stored %s\n", stored->c_str());
        return 3;
    }
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    auto path = base / "学习笔记" / "acct1" / "媒体" / "img-20260102-030405-006.png";
    if (!stored.error().starts_with("写不进 " + path.string() + "："))
        return 4;
    return fs::exists(path) ? 5 : 0;
}

} // namespace

TEST_F(LearnNoteImages, NamesAndDataAreCheckedInOrder)
{
    constexpr char const* EXTENSION_TEXT = "只接受常见图片（png / jpg / gif / webp / heic），收到的是 .";
    struct Case {
        std::string name;
        std::string data;
        std::string error;
    };
    Case const cases[] = {
        // The extension is checked before the data.
        { "x.txt", "!!", std::string(EXTENSION_TEXT) + "txt" },
        { "png", "iVBORw==", EXTENSION_TEXT },
        { ".png", "iVBORw==", EXTENSION_TEXT },
        { "a.png/..", "iVBORw==", EXTENSION_TEXT },
        { "photo.JPEG.bak", "iVBORw==", std::string(EXTENSION_TEXT) + "bak" },
        { "a.png", "data:image/png;base64,iVBORw==", "这张图片的数据不完整：" },
        { "a.png", "iVBO Rw==", "这张图片的数据不完整：" },
        { "a.png", "iVBORw==\n", "这张图片的数据不完整：" },
        { "a.png", "iVBORw", "这张图片的数据不完整：" },
        { "a.png", "iVBORx==", "这张图片的数据不完整：" }, // non-canonical trailing bits
        { "a.png", "", "这张图片是空的。" },
    };
    for (auto const& c : cases) {
        auto error = refused(c.name, c.data);
        if (c.error.ends_with("："))
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        else
            EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(home.home() / "Documents")); // nothing refused leaves a folder

    struct Stored {
        std::string name;
        std::string file;
    };
    Stored const stored[] = {
        { "a.PNG", fmt::format("img-{}.png", STAMP) },
        { "x.jpeg", fmt::format("img-{}.jpeg", STAMP) },
        { "a/b.jpeg", fmt::format("img-{}-2.jpeg", STAMP) },
        { "..heic", fmt::format("img-{}.heic", STAMP) },
        { "动图.GiF", fmt::format("img-{}.gif", STAMP) },
        { "x.webp", fmt::format("img-{}.webp", STAMP) },
        { "x.jpg", fmt::format("img-{}.jpg", STAMP) },
    };
    for (auto const& c : stored)
        EXPECT_EQ(store(c.name, "iVBORw=="), (folder / c.file).string()) << c.name;
    EXPECT_EQ(read_text(folder / fmt::format("img-{}.png", STAMP)), "\x89PNG");
}

TEST_F(LearnNoteImages, SixteenMebibytesAtMost)
{
    std::string bytes(NOTE_IMAGE_MAX_BYTES, '\x42');
    auto path = store("big.png", base64_encode(bytes)).get<std::string>();
    EXPECT_EQ(fs::file_size(path), NOTE_IMAGE_MAX_BYTES);
    bytes += 'x';
    EXPECT_EQ(refused("big.png", base64_encode(bytes)), "这张图片有 16 MB，超过 16 MB 上限。");
    EXPECT_EQ(files_in(folder).size(), 1u);
}

TEST_F(LearnNoteImages, TakenNamesAreNeverReplaced)
{
    auto first = store("a.png", base64_encode("one")).get<std::string>();
    auto second = store("a.png", base64_encode("two")).get<std::string>();
    EXPECT_EQ(first, (folder / fmt::format("img-{}.png", STAMP)).string());
    EXPECT_EQ(second, (folder / fmt::format("img-{}-2.png", STAMP)).string());

    // Something planted at the next names, a file and a dangling link, stays as it is.
    write_text(folder / fmt::format("img-{}-3.png", STAMP), "planted");
    fs::create_symlink(home.home() / "target", folder / fmt::format("img-{}-4.png", STAMP));
    auto third = store("a.png", base64_encode("three")).get<std::string>();
    EXPECT_EQ(third, (folder / fmt::format("img-{}-5.png", STAMP)).string());
    EXPECT_EQ(read_text(folder / fmt::format("img-{}-3.png", STAMP)), "planted");
    EXPECT_FALSE(fs::exists(home.home() / "target"));
    EXPECT_EQ(read_text(first), "one");
    EXPECT_EQ(read_text(second), "two");
    EXPECT_EQ(read_text(third), "three");
}

TEST_F(LearnNoteImages, TheDocumentsFolderOfTheUserDirectoriesAndTheFallbacks)
{
    write_text(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
    auto path = store("a.png", "iVBORw==").get<std::string>();
    EXPECT_EQ(path, (home.home() / "文档" / "学习笔记" / "acct1" / "媒体" / fmt::format("img-{}.png", STAMP)).string());

    TempDir data;
    auto fallback = store_note_image(FailingResolver(data.path()), "acct1", "a.png", "iVBORw==", stamp_time());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, (data / "学习笔记" / "acct1" / "媒体" / "img-20260102-030405-006.png").string());

    EXPECT_EQ(store_note_image(FailingResolver(std::nullopt), "acct1", "a.png", "iVBORw==", stamp_time()).error(),
        "找不到可以存图的位置：没有可用的主目录");

    // A file where the folder should be.
    write_text(data / "blocked", "");
    auto blocked = store_note_image(FailingResolver(data / "blocked"), "acct1", "a.png", "iVBORw==", stamp_time());
    ASSERT_FALSE(blocked);
    auto expected = fmt::format("建不了 {}：", (data / "blocked" / "学习笔记" / "acct1" / "媒体").string());
    EXPECT_TRUE(blocked.error().starts_with(expected)) << blocked.error();
}

TEST_F(LearnNoteImages, TheGuestScopeWritesNothing)
{
    set_active_account_id(std::nullopt);
    EXPECT_EQ(refused("a.png", "iVBORw=="), NOT_SIGNED_IN);
    set_active_account_id(GUEST_ACCOUNT_ID);
    EXPECT_EQ(refused("a.png", "iVBORw=="), NOT_SIGNED_IN);
    EXPECT_FALSE(fs::exists(home.home() / "Documents"));
}

TEST_F(LearnNoteImages, AWriteThatFailsPartWayLeavesNoFile)
{
    // The file size limit cuts the write after its first kilobyte; the limit and the ignored signal stay in the
    // forked child, which writes into the parent's folder.
    TempDir data;
    auto base = data.path();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(_exit(store_with_file_size_limit(base)), ::testing::ExitedWithCode(0), "写不进 ");
    EXPECT_EQ(files_in(base / "学习笔记" / "acct1" / "媒体"), std::vector<std::string> {});
}
