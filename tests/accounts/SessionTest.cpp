/*
 * Drives the save, load and clear commands for the stored account session through a command
 * bridge, and reads the same data back through the direct readers load_account_session and
 * load_signed_in_session. Most tests build a Fixture whose scoped home holds account.json; that
 * file is the state shared by the commands, the direct readers and the tests' own file helpers. A
 * typical test puts a session or raw text in place first, then compares the command's answer, the
 * direct reader's answer and what is left on disk. The last test watches the sync change counter
 * instead, which saving and clearing must both move.
 */
#include "accounts/Session.h"
#include "accounts/AccountsCommands.h"
#include "common/SyncWake.h"
#include "lib/TestBridge.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Each lookup fails with its own text, so an error that carries "no data" also proves which folder
// the command asked for.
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

// Members are built in declaration order, and that order matters: home is in place before App is
// constructed, and bridge takes app and registry, so both must come before it.
struct Fixture {
    ScopedHome home;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
    Fixture() { register_accounts_commands(registry); }
    fs::path data_dir() const { return home.home() / ".local/share/com.brackenfel.quillstrand"; }
    fs::path file() const { return data_dir() / "account.json"; }
    // Goes round the save command so that a test can store any text, broken JSON included. The
    // folder is created first because no command may have run yet to create it.
    void write(std::string const& text)
    {
        fs::create_directories(data_dir());
        write_text(file(), text);
    }
};

unsigned mode_of(fs::path const& path)
{
    // Zeroed because the result of stat is not checked: a path that cannot be read then gives mode
    // 0, which does not match the expected 0600.
    struct stat info { };
    ::stat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // regular file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

// syncedAt is larger than 32 bits can hold (1700000000123 against 4294967295), so a narrowed
// integer would show up in the round trip.
Json const sample
    = Json::parse(R"({"token":"t-1","user":{"id":"u1","email":"a@b.c","username":"ann"},"syncedAt":1700000000123})");

} // namespace

TEST(Session, ClearRemovesEveryCopyOfTheSession)
{
    Fixture f;
    auto config = f.home.home() / ".config/com.brackenfel.quillstrand";
    // Copies left in scope folders by adopting old data, in both roots.
    std::vector<fs::path> copies { f.data_dir() / "accounts/u1/account.json",
        f.data_dir() / "accounts/u1/account.json.tmp", f.data_dir() / "accounts/_guest/account.json",
        config / "accounts/u1/account.json" };
    // The saved file is the source for the copies made below, so a failed save has to stop the
    // test here.
    ASSERT_TRUE(f.bridge.call("accounts_session_save", { { "session", sample } }));
    for (auto const& copy : copies) {
        fs::create_directories(copy.parent_path());
        fs::copy_file(f.file(), copy);
    }
    // A neighbour in the same scope folder that is not a session file. It must survive, which
    // shows that clearing does not wipe whole account folders.
    write_text(f.data_dir() / "accounts/u1/notes.json", "{}");
    EXPECT_EQ(*f.bridge.call("accounts_session_clear"), Json(nullptr));
    EXPECT_FALSE(fs::exists(f.file()));
    for (auto const& copy : copies)
        EXPECT_FALSE(fs::exists(copy)) << copy;
    EXPECT_TRUE(fs::exists(f.data_dir() / "accounts/u1/notes.json"));
}

TEST(Session, NoFileMeansSignedOut)
{
    Fixture f;
    EXPECT_EQ(*f.bridge.call("accounts_session_load"), Json(nullptr));
    EXPECT_FALSE(load_account_session(f.app));
    // Clearing succeeds when there is nothing to remove, so signing out twice is no error.
    EXPECT_EQ(*f.bridge.call("accounts_session_clear"), Json(nullptr));
    // Asking for the path creates the folder.
    EXPECT_TRUE(fs::is_directory(f.data_dir()));
}

TEST(Session, SaveWritesPrettyPrivateFileAndLoadAnswersIt)
{
    Fixture f;
    auto saved = f.bridge.call("accounts_session_save", Json { { "session", sample } });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, Json(nullptr));
    // The stored text is compared exactly: two-space indent, members in the order token, user,
    // syncedAt, and no newline at the end.
    EXPECT_EQ(read_text(f.file()),
        "{\n  \"token\": \"t-1\",\n  \"user\": {\n    \"id\": \"u1\",\n    \"email\": \"a@b.c\",\n"
        "    \"username\": \"ann\"\n  },\n  \"syncedAt\": 1700000000123\n}");
    EXPECT_EQ(mode_of(f.file()), 0600u);
    EXPECT_FALSE(fs::exists(f.data_dir() / "account.json.tmp"));
    EXPECT_EQ(*f.bridge.call("accounts_session_load"), sample);
    EXPECT_EQ(load_account_session(f.app), "t-1");
    auto signed_in = load_signed_in_session(f.app);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->user.username, "ann");
    EXPECT_EQ(*f.bridge.call("accounts_session_clear"), Json(nullptr));
    EXPECT_FALSE(fs::exists(f.file()));
}

// Each row is written to disk as raw text and read by both the command and load_account_session.
// Text that cannot be read as a session is not an error for the command: it succeeds and answers
// null.
TEST(Session, ReadingRules)
{
    struct Case {
        char const* text;
        // The answer of load, or null.
        char const* loaded;
        // What load_account_session must answer; nullopt stands for no session, even in the
        // blank-token row where the command still answers the stored object.
        std::optional<std::string> token;
    };
    // A repeated member is refused both at the top level and inside user. syncedAt must be an
    // integer: 1.5 and "1" give null, while -5 is accepted.
    Case const cases[] = {
        // syncedAt absent reads as 0; members in any order; unknown members ignored.
        { R"({"user":{"username":"u","id":"1","email":"e"},"token":"t","extra":[1]})",
            R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"syncedAt":0})", "t" },
        { R"({"token":"t","user":{"id":"1","username":"u"}})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"token":"x"})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":"1","email":"e","email":"f","username":"u"}})", "null", std::nullopt },
        { R"({"token":7,"user":{"id":"1","email":"e","username":"u"}})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":1,"email":"e","username":"u"}})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"syncedAt":1.5})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"syncedAt":"1"})", "null", std::nullopt },
        { R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"syncedAt":-5})",
            R"({"token":"t","user":{"id":"1","email":"e","username":"u"},"syncedAt":-5})", "t" },
        { R"({"token":"t","user":"u"})", "null", std::nullopt },
        { R"([1,2])", "null", std::nullopt },
        { R"(not json)", "null", std::nullopt },
        { "", "null", std::nullopt },
        // A blank token is answered as stored but is no session; surrounding blanks are trimmed for the core.
        { R"({"token":"   ","user":{"id":"1","email":"e","username":"u"}})",
            R"({"token":"   ","user":{"id":"1","email":"e","username":"u"},"syncedAt":0})", std::nullopt },
        { R"({"token":" t2 \n","user":{"id":"1","email":"e","username":"u"}})",
            R"({"token":" t2 \n","user":{"id":"1","email":"e","username":"u"},"syncedAt":0})", "t2" },
    };
    Fixture f;
    for (auto const& c : cases) {
        f.write(c.text);
        auto loaded = f.bridge.call("accounts_session_load");
        ASSERT_TRUE(loaded) << c.text << loaded.error();
        EXPECT_EQ(*loaded, Json::parse(c.loaded)) << c.text;
        EXPECT_EQ(load_account_session(f.app), c.token) << c.text;
        // An unreadable file is left as it was.
        EXPECT_EQ(read_text(f.file()), c.text);
    }
}

TEST(Session, SaveRefusesAnUnreadableArgument)
{
    Fixture f;
    struct Case {
        std::string arguments;
        // Null means that only the refusal is checked, not its wording.
        char const* reason;
    };
    Case const cases[] = {
        { R"({})",
            "invalid args `session` for command `accounts_session_save`: command accounts_session_save missing "
            "required key session" },
        { R"({"session":{"token":"t"}})",
            "invalid args `session` for command `accounts_session_save`: missing field `user`" },
        { R"({"session":{"token":"t","user":{"id":"1","email":"e","username":2}}})",
            "invalid args `session` for command `accounts_session_save`: invalid type for `username`: integer, "
            "expected a string" },
        { R"({"session":{"token":"t","token":"u","user":{"id":"1","email":"e","username":"u"}}})", nullptr },
    };
    for (auto const& c : cases) {
        // The arguments go in as text so that the repeated token key in the last row reaches the
        // command instead of being lost while a Json value is built.
        auto answer = f.bridge.call_raw("accounts_session_save", c.arguments);
        ASSERT_FALSE(answer) << c.arguments;
        if (c.reason) {
            EXPECT_EQ(answer.error(), c.reason);
        }
    }
    // Checked after all the refused calls: none of them may have touched the disk before its
    // argument was accepted.
    EXPECT_FALSE(fs::exists(f.file()));
}

TEST(Session, SaveReplacesLeftoverTemporaryAndKeepsOnlyKnownMembers)
{
    Fixture f;
    f.write(R"({"token":"old","user":{"id":"1","email":"e","username":"u"},"extra":true})");
    auto temporary = f.data_dir() / "account.json.tmp";
    write_text(temporary, "half a sess");
    ::chmod(temporary.c_str(), 0644);
    // A leftover that is a link must not lead the write elsewhere.
    auto elsewhere = f.home.home() / "elsewhere";
    write_text(elsewhere, "keep");
    Json session = sample;
    session["extra"] = "dropped";
    ASSERT_TRUE(f.bridge.call("accounts_session_save", Json { { "session", session } }));
    EXPECT_EQ(Json::parse(read_text(f.file())), sample);
    EXPECT_FALSE(fs::exists(temporary));

    // This works only because the save above left no temporary behind; create_symlink throws when
    // the name is taken.
    fs::create_symlink(elsewhere, temporary);
    ASSERT_TRUE(f.bridge.call("accounts_session_save", Json { { "session", sample } }));
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(mode_of(f.file()), 0600u);
}

TEST(Session, FailureTexts)
{
    {
        // Declared before app, which is constructed from it, so it also outlives app.
        FailingPaths paths;
        App app(paths);
        CommandRegistry registry;
        register_accounts_commands(registry);
        TestBridge bridge(app, registry);
        EXPECT_EQ(bridge.call("accounts_session_load").error(), "取应用数据目录失败：no data");
        EXPECT_EQ(bridge.call("accounts_session_clear").error(), "取应用数据目录失败：no data");
        // The direct reader has no way to report an error, so a failed folder lookup looks the
        // same as being signed out.
        EXPECT_FALSE(load_account_session(app));
    }
    Fixture f;
    // The data folder's place is taken by a file.
    fs::create_directories(f.data_dir().parent_path());
    write_text(f.data_dir(), "x");
    EXPECT_TRUE(f.bridge.call("accounts_session_load").error().starts_with("创建应用数据目录失败："));
    fs::remove(f.data_dir());

    // account.json is a folder: reading, saving and clearing each fail with their own words.
    fs::create_directories(f.file() / "inside");
    EXPECT_TRUE(f.bridge.call("accounts_session_load").error().starts_with("读取登录状态失败："))
        << f.bridge.call("accounts_session_load").error();
    EXPECT_TRUE(f.bridge.call("accounts_session_save", Json { { "session", sample } })
                    .error()
                    .starts_with("保存登录状态失败："));
    EXPECT_TRUE(f.bridge.call("accounts_session_clear").error().starts_with("清除登录状态失败："));
    // The save got as far as writing its temporary and failed when putting it in place; the clear
    // that failed after it left the temporary there too.
    EXPECT_TRUE(fs::exists(f.data_dir() / "account.json.tmp"));
    fs::remove_all(f.file());

    // Root ignores permission bits, so mode 0500 would not block the write and the check would
    // fail. The error prefix differs from the one for the folder case, which tells the two stages
    // of saving apart.
    if (::geteuid() != 0) {
        ::chmod(f.data_dir().c_str(), 0500);
        EXPECT_TRUE(f.bridge.call("accounts_session_save", Json { { "session", sample } })
                        .error()
                        .starts_with("写入登录状态失败："));
        ::chmod(f.data_dir().c_str(), 0700);
    }
}

TEST(Session, SigningInAndOutWakesTheCloudPushLoop)
{
    // The push loop sleeps while nobody is signed in; a sign-in or sign-out must end that sleep.
    Fixture f;
    for (char const* step : { "accounts_session_save", "accounts_session_clear" }) {
        // Read before the thread starts. If the command finishes before the waiter begins to wait,
        // the counter already differs from seen and the wait can end at once instead of missing
        // the change.
        auto seen = sync_changes();
        std::thread waiter([seen] { wait_for_sync_change(seen); });
        auto answered = std::string_view(step) == "accounts_session_save"
            ? f.bridge.call(step, { { "session", sample } })
            : f.bridge.call(step);
        ASSERT_TRUE(answered) << step;
        // Returns only once the wait has ended, so a command that wakes nobody would hang here.
        waiter.join();
        EXPECT_NE(sync_changes(), seen) << step;
    }
}
