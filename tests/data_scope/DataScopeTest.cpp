#include "commands_decl/Gates.h"
#include "common/Files.h"
#include "data_scope/DataScope.h"
#include "storage/Revision.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

struct ActiveIdReset {
    ActiveIdReset() { set_active_account_id(std::nullopt); }
    ~ActiveIdReset() { set_active_account_id(std::nullopt); }
};

class FailingPaths final : public Platform::PathResolver {
public:
    Result<fs::path> app_data_dir() const override { return fail("no data"); }
    Result<fs::path> app_config_dir() const override { return fail("no config"); }
    Result<fs::path> app_cache_dir() const override { return fail("no cache"); }
    Result<fs::path> app_log_dir() const override { return fail("no log"); }
    Result<fs::path> document_dir() const override { return fail("no documents"); }
    Result<fs::path> download_dir() const override { return fail("no downloads"); }
    Result<fs::path> picture_dir() const override { return fail("no pictures"); }
};

} // namespace

TEST(AccountId, Rule)
{
    struct Case {
        std::string id;
        bool valid;
    };
    Case const cases[] = {
        { "_guest", true },
        { "_guest1", false },
        { "_a", false },
        { "", false },
        { "a", true },
        { std::string(64, 'a'), true },
        { std::string(65, 'a'), false },
        { "Ab-9_z", true },
        { "a.b", false },
        { "a b", false },
        { "a/b", false },
        { "账号", false },
        { "..", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(valid_account_id(c.id), c.valid) << c.id;
}

TEST(ScopeFolders, GuestFallbackAndAccounts)
{
    ScopedHome home;
    ActiveIdReset reset;
    auto const& paths = Platform::default_path_resolver();
    auto data_root = home.home() / ".local/share/com.brackenfel.quillstrand";
    auto config_root = home.home() / ".config/com.brackenfel.quillstrand";

    // Before accounts existed: the data root itself, nothing created.
    EXPECT_EQ(*account_data_dir(paths), data_root);
    EXPECT_FALSE(fs::exists(data_root));

    fs::create_directories(data_root / "accounts");
    EXPECT_EQ(*account_data_dir(paths), data_root / "accounts/_guest");
    EXPECT_TRUE(fs::is_directory(data_root / "accounts/_guest"));

    set_active_account_id("u42");
    EXPECT_EQ(*account_data_dir(paths), data_root / "accounts/u42");
    EXPECT_EQ(*account_config_dir(paths), config_root / "accounts/u42");
    struct stat info { };
    ASSERT_EQ(::stat((data_root / "accounts/u42").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // XDG variables move the roots.
    ScopedEnv xdg("XDG_DATA_HOME", (home.home() / "elsewhere").string());
    EXPECT_EQ(*account_data_dir(paths), home.home() / "elsewhere/com.brackenfel.quillstrand/accounts/u42");
}

TEST(ScopeFolders, ResolverFailures)
{
    FailingPaths paths;
    EXPECT_EQ(account_data_dir(paths).error(), "读不到应用数据目录：no data");
    EXPECT_EQ(account_config_dir(paths).error(), "读不到配置目录：no config");
}

TEST(ActiveAccountMarker, StartUpReading)
{
    ScopedHome home;
    auto const& paths = Platform::default_path_resolver();
    auto marker = home.home() / ".local/share/com.brackenfel.quillstrand/active-account.json";
    struct Case {
        char const* text;
        std::optional<std::string> active;
        char const* logged;
    };
    Case const cases[] = {
        { R"({"accountId":"u42","other":1})", "u42", "" },
        { R"({"accountId":"_guest"})", "_guest", "" },
        { R"({"accountId":42})", std::nullopt, "" },
        { R"(["u42"])", std::nullopt, "" },
        { "not json", std::nullopt, "" },
        { R"({"accountId":" u42"})", std::nullopt, "[scope] 忽略不合法的账号标识： u42\n" },
    };
    for (auto const& c : cases) {
        ActiveIdReset reset;
        write_text(marker, c.text);
        StderrCapture capture;
        capture.start();
        load_active_account_marker(paths);
        EXPECT_EQ(capture.stop(), c.logged) << c.text;
        EXPECT_EQ(active_account_id(), c.active) << c.text;
    }
    ActiveIdReset reset;
    fs::remove(marker);
    load_active_account_marker(paths);
    EXPECT_EQ(active_account_id(), std::nullopt);
}

TEST(ActiveAccountMarker, WrittenAtomicallyAndCompact)
{
    ScopedHome home;
    auto const& paths = Platform::default_path_resolver();
    ASSERT_TRUE(write_active_account_marker(paths, "u7"));
    auto folder = home.home() / ".local/share/com.brackenfel.quillstrand";
    EXPECT_EQ(read_text(folder / "active-account.json"), R"({"accountId":"u7"})");
    int files = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 1); // no temporary sibling left behind
}

TEST(FileHelpers, ReplaceAndRemove)
{
    TempDir dir;
    auto file = dir / "f.json";
    ASSERT_TRUE(replace_file(file, "a much longer text"));
    ASSERT_TRUE(replace_file(file, "short"));
    EXPECT_EQ(read_text(file), "short");
    ASSERT_TRUE(remove_file_path(file));
    auto again = remove_file_path(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No such file or directory");
}

TEST(Gates, GuestSignedInAndDatabase)
{
    ActiveIdReset reset;
    MailState state;
    auto refused = require_signed_in_db(state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "未登录：请先用账号密码解锁，才能访问素材与文档。");
    EXPECT_EQ(refused.error().size(), 72u);
    set_active_account_id("_guest");
    EXPECT_EQ(require_signed_in_scope().error(), NOT_SIGNED_IN);
    set_active_account_id("u1");
    EXPECT_EQ(*require_signed_in_scope(), "u1");
    EXPECT_EQ(require_signed_in_db(state).error(), "数据库尚未初始化");
    state.set_db(std::make_shared<DbHandle>("/x.db"));
    EXPECT_TRUE(require_signed_in_db(state));
    Json json = SaveResult { 42, 3 };
    EXPECT_EQ(json.dump(), R"({"id":42,"rev":3})");
    json = SaveResult { -1, 0 };
    EXPECT_EQ(json.dump(), R"({"id":-1,"rev":0})");
}

TEST(ScopeFolders, CreatedPrivateAndMarkerWrittenPrivateThroughPlantedLinks)
{
    ScopedHome home;
    ActiveIdReset reset;
    auto const& paths = Platform::default_path_resolver();
    auto data_root = home.home() / ".local/share/com.brackenfel.quillstrand";
    auto elsewhere = home.home() / "elsewhere";
    fs::create_directories(elsewhere);
    ::umask(022);
    set_active_account_id("u1");
    auto folder = account_data_dir(paths);
    ASSERT_TRUE(folder) << folder.error();
    auto config = account_config_dir(paths);
    ASSERT_TRUE(config) << config.error();
    for (auto const& created : { data_root, data_root / "accounts", *folder, config->parent_path(), *config }) {
        struct stat info { };
        ASSERT_EQ(::lstat(created.c_str(), &info), 0) << created;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << created;
    }

    // A dangling link planted where the marker goes is replaced, never written through.
    fs::create_symlink(elsewhere / "planted.json", data_root / "active-account.json");
    ASSERT_TRUE(write_active_account_marker(paths, "u1"));
    EXPECT_FALSE(fs::exists(elsewhere / "planted.json"));
    struct stat info { };
    ASSERT_EQ(::lstat((data_root / "active-account.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}
