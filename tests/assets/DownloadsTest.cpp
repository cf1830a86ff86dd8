/*
 * Drives asset downloads against a local fake HTTP server and checks which file appears, under
 * which name, or which refusal text comes back. The fixture puts a Downloads folder into the test
 * home. Tests go through the `asset_download` command, or call the functions beneath it directly
 * where they need threads or a child process. Results are judged on disk, by listing and reading
 * the app's folder, so a leftover partial file fails a test as surely as a wrong name.
 */
#include "assets/Downloads.h"
#include "AssetFixture.h"
#include "commands_decl/Gates.h"
#include "common/Confined.h"
#include "common/Files.h"
#include "common/TemporarySweep.h"
#include "net/Peers.h"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

TEST(DownloadFileName, ExtensionFromTheNameOrTheAddress)
{
    struct Case {
        std::string_view name;
        std::string_view url;
        std::string_view expected;
    };
    // A usable extension in the name wins: `report.pdf` stays although the address ends in .zip.
    // One letter, as in `archive.b`, is not enough, so .zip is appended. From the address only the
    // last path segment counts, lower-cased and without query or fragment: `Cat.JPG?size=large`
    // gives .jpg, while the dot in `dir.v2/file` and the seven letters of `x.toolong` give
    // nothing. Names with a slash or colon, or ending in a dot, fall back to `asset`.
    Case const cases[] {
        { "photo", "https://x.test/img/Cat.JPG?size=large", "photo.jpg" },
        { "report.pdf", "https://x.test/anything.zip", "report.pdf" },
        { "archive.b", "https://x.test/x.zip", "archive.b.zip" },
        { "", "https://x.test/download?id=7", "asset" },
        { "a/b", "https://x.test/download?id=7", "asset" },
        { "a:b", "https://x.test/pic.png#frag", "asset.png" },
        { "name.", "https://x.test/download?id=7", "asset" },
        { "  ..hidden ", "https://x.test/v.webm", "hidden.webm" },
        { "clip", "https://x.test/x.toolong", "clip" },
        { "clip", "https://x.test/dir.v2/file", "clip" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(download_file_name(c.name, c.url), c.expected) << c.name << " " << c.url;
}

namespace {

class AssetDownloads : public AssetFixture {
protected:
    void SetUp() override
    {
        AssetFixture::SetUp();
        downloads = home.home() / "Downloads";
        fs::create_directories(downloads);
    }
    // SetUp creates only the parent, so this folder may be absent until the code under test makes
    // it.
    fs::path folder() const { return downloads / "velmorune"; }
    std::string download(std::string const& url, std::string const& name)
    {
        auto answer = call("asset_download", { { "url", url }, { "fileName", name } });
        // An answer that is no string becomes an empty path, so the test fails on its comparison
        // and not on a JSON conversion.
        return answer.is_string() ? answer.get<std::string>() : std::string();
    }
    std::string refused(std::string const& url, std::string const& name = "f")
    {
        return refusal("asset_download", { { "url", url }, { "fileName", name } });
    }
    // Counts every entry, hidden temporaries included, so a count of 0 also proves that no partial
    // file stayed behind.
    std::size_t saved_count() const
    {
        if (!fs::exists(folder()))
            return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
    }

    fs::path downloads;
    NoProxyEnv env;
    FakeHttp server;
};

} // namespace

TEST_F(AssetDownloads, SavesUnderAFreeNameAndRefusesWhatItCannotSave)
{
    server.set_routes({ { "/img/Cat.JPG", { { "body", "meow" } } }, { "/missing", { { "status", 404 } } },
        { "/empty", { { "body", "" } } } });
    // The spaces around the address are trimmed before it is used.
    auto first = download("  " + server.url("/img/Cat.JPG?size=large") + " ", "photo");
    EXPECT_EQ(first, (folder() / "photo.jpg").string());
    EXPECT_EQ(read_text(first), "meow");
    // The first photo.jpg is kept; the number goes before the extension.
    EXPECT_EQ(download(server.url("/img/Cat.JPG"), "photo.jpg"), (folder() / "photo (2).jpg").string());

    // The scheme is matched in lower case only, and the refusal quotes the address after trimming,
    // as the next case shows.
    EXPECT_EQ(refused("HTTPS://x.test/a.png"), "这个地址不能下载（只认 http / https）：HTTPS://x.test/a.png");
    EXPECT_EQ(refused(" ftp://x.test/a.png "), "这个地址不能下载（只认 http / https）：ftp://x.test/a.png");
    EXPECT_EQ(refused(server.url("/missing")), "下载失败：对方返回 404");
    EXPECT_EQ(refused(server.url("/empty")), "下载失败：对方返回了空内容");
    EXPECT_TRUE(refused(fmt::format("http://127.0.0.1:{}/x", closed_port())).starts_with("下载失败："));
    EXPECT_EQ(saved_count(), 2u);
    // A download only saves a file; it adds no row to the library.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset"), 0);

    // This address downloaded well above, so only the missing account can cause the refusal.
    set_active_account_id(std::nullopt);
    EXPECT_EQ(refused(server.url("/img/Cat.JPG")), NOT_SIGNED_IN);
}

TEST_F(AssetDownloads, TheLimitHoldsWithAndWithoutADeclaredLength)
{
    // The limit is inclusive: 134217728 bytes pass, one more is refused. With a declared length
    // the refusal can name the whole size, 134217729; without one it can name only the limit that
    // was passed.
    server.set_routes({
        { "/limit.bin", { { "generated", DOWNLOAD_LIMIT } } },
        { "/over.bin", { { "generated", DOWNLOAD_LIMIT + 1 } } },
        { "/over-unannounced.bin", { { "generated", DOWNLOAD_LIMIT + 1 }, { "no_length", true } } },
        { "/cut.bin", { { "generated", 100'000 }, { "cut_after", 50'000 } } },
    });
    auto saved = download(server.url("/limit.bin"), "limit");
    EXPECT_EQ(fs::file_size(saved), DOWNLOAD_LIMIT);
    // Removed so that the final count of 0 speaks for the refused downloads alone.
    fs::remove(saved);
    EXPECT_EQ(refused(server.url("/over.bin")), "这个文件有 134217729 字节，超过上限，没有下载");
    EXPECT_EQ(refused(server.url("/over-unannounced.bin")), "这个文件超过 134217728 字节上限，没有下载");
    EXPECT_TRUE(refused(server.url("/cut.bin")).starts_with("下载中断："));
    EXPECT_EQ(saved_count(), 0u);
}

TEST_F(AssetDownloads, TwoDownloadsOfOneNameAtOnceKeepTheirOwnFiles)
{
    // Each body repeats one digit of its own, so bytes of one download inside the other's file
    // would show.
    std::string one(3'000'000, '1');
    std::string two(3'000'000, '2');
    server.set_routes({ { "/a/photo.jpg", { { "body", one } } }, { "/b/photo.jpg", { { "body", two } } } });
    auto first
        = std::async(std::launch::async, [&] { return download_asset(server.url("/a/photo.jpg"), "photo.jpg"); });
    auto second
        = std::async(std::launch::async, [&] { return download_asset(server.url("/b/photo.jpg"), "photo.jpg"); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    // Compared as sets because either thread may get the plain name first.
    EXPECT_EQ((std::set<std::string> { *a, *b }),
        (std::set<std::string> { (folder() / "photo.jpg").string(), (folder() / "photo (2).jpg").string() }));
    EXPECT_EQ(read_text(*a), one);
    EXPECT_EQ(read_text(*b), two);
}

TEST_F(AssetDownloads, TheFormerFolderIsRenamedOnceAndSetupSaysWhereDownloadsGo)
{
    auto former = downloads / "Personal Quillstrand OS";
    fs::create_directories(former);
    write_text(former / "old.png", "old");
    // The whole of stderr is compared, so the rename must be reported before the ready line and
    // nothing else may be printed.
    StderrCapture errors;
    errors.start();
    auto start_early = assets_feature().start_early;
    ASSERT_TRUE(start_early);
    start_early(app);
    auto lines = errors.stop();
    EXPECT_EQ(lines,
        fmt::format("[downloads] 已改名迁移 {} → {}\n[boot] 素材下载目录就绪：{}\n", former.string(), folder().string(),
            folder().string()));
    EXPECT_EQ(read_text(folder() / "old.png"), "old");
    EXPECT_FALSE(fs::exists(former));

    // With both folders there, neither is touched.
    fs::create_directories(former);
    EXPECT_EQ(ensure_downloads_dir(), folder());
    EXPECT_TRUE(fs::exists(former));
    EXPECT_TRUE(fs::exists(folder() / "old.png"));
}

TEST_F(AssetDownloads, WithoutADownloadsPlaceNothingIsFetched)
{
    fs::remove_all(downloads);
    EXPECT_EQ(downloads_app_dir(), std::nullopt);
    server.set_routes({ { "/x.png", { { "body", "x" } } } });
    EXPECT_EQ(refused(server.url("/x.png")), "找不到「下载」文件夹，下载不了");
    // The route is ready, yet no request arrives: the folder is looked for before the network is
    // used.
    EXPECT_TRUE(server.requests().empty());
}

// A save killed part-way (here by the file size limit, whose signal ends the process mid-write) never leaves a partial
// file under a name the person sees: only its hidden temporary, which the start-up sweep of the folder removes.
TEST_F(AssetDownloads, ASaveKilledPartWayLeavesOnlyATemporaryTheNextStartRemoves)
{
    ASSERT_TRUE(ensure_downloads_dir());
    pid_t child = ::fork();
    // The child must never return into the test runner: it dies by the signal or leaves through
    // `_exit`, which skips the parent's exit handlers and destructors.
    if (child == 0) {
        // Files may grow to 1 MiB while the save wants 3 MiB, so the signal comes with part of the
        // data written.
        struct rlimit limit {
            1 << 20, 1 << 20
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)save_download("photo.jpg", std::string(3 << 20, 'p'));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder()))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(is_temporary_file_name(names.front())) << names.front();
    auto own = ConfinedPath::in_root(folder(), folder());
    ASSERT_TRUE(own);
    // The cutoff lies an hour ahead, so the temporary made a moment ago already counts as old.
    ASSERT_TRUE(sweep_temporary_files(*own, 0, std::chrono::system_clock::now() + std::chrono::hours(1)));
    EXPECT_EQ(saved_count(), 0u);
}
