// The launcher's tile store through the commands, and the dock seeding, on real files in a throw-away home.
#include "launcher/ShortcutStore.h"
#include "data_scope/DataScope.h"
#include "launcher/Commands.h"
#include "launcher/Icons.h"
#include "support/CommandFixture.h"
#include "workspaces/JsonStore.h"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Drives the launcher's load and save commands and compares their answers with the exact bytes
// left on disk. The plain store tests put a text or an obstacle where the store file belongs, then
// check both the refusal and that the file was not changed by it. The dock tests build on the same
// fixture: they hand fixed defaults to the seeding function and read the outcome back through the
// load command. The active account id is set outside the fixture object, so it is cleared after
// each test.
class LauncherStore : public CommandFixture {
protected:
    LauncherStore()
        : CommandFixture({ register_launcher_commands })
    {
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    // Asks for the path anew on each call instead of keeping it. The result is dereferenced
    // unchecked, so a path must be available whenever a test uses this.
    fs::path file() const { return *launcher_json_path(app.paths()); }
    void store_text(std::string const& text) { write_text(file(), text); }
    std::string load_error() { return refusal("shortcuts_load"); }

    ScopedHome home;
};

// Leaves out icon, group and order, which the store fills with null, null and 0. Tiles made here
// therefore all load with order 0 unless a test sets one.
Json tile(std::string id, std::string kind, std::string target = "/tmp")
{
    return Json { { "id", id }, { "kind", kind }, { "label", id }, { "target", target } };
}

TEST_F(LauncherStore, MissingAndBlankFilesAreANewStoreAndNothingIsWritten)
{
    Json fresh = Json::parse(R"({"version":1,"shortcuts":[],"seeded":false})");
    EXPECT_EQ(call("shortcuts_load"), fresh);
    EXPECT_FALSE(fs::exists(file()));
    // Blanks, tabs and line feeds alone count as no store at all, not as damaged JSON. The load
    // must also leave them in place, since only a save may write.
    store_text(" \n\t\n  ");
    EXPECT_EQ(call("shortcuts_load"), fresh);
    EXPECT_EQ(read_text(file()), " \n\t\n  ");
}

TEST_F(LauncherStore, ReadsOptionalKeysAndDropsUnknownOnesAtTheNextSave)
{
    // The first tile lacks all three optional keys and carries an unknown one; the second spells
    // the optional ones out, with an explicit null icon that must read the same as a missing one.
    store_text(R"({"version":1,"shortcuts":[{"id":"a","kind":"file","label":"A","target":"/x","color":"red"},
        {"id":"b","kind":"url","label":"B","target":"https://e.org/","icon":null,"group":"g","order":7}]})");
    auto loaded = call("shortcuts_load");
    // Comparing the dumped text pins the order of the keys as well as the filled-in defaults.
    EXPECT_EQ(loaded.dump(),
        R"({"version":1,"shortcuts":[{"id":"a","kind":"file","label":"A","target":"/x","icon":null,"group":null,"order":0},)"
        R"({"id":"b","kind":"url","label":"B","target":"https://e.org/","icon":null,"group":"g","order":7}],"seeded":false})");
    // The loaded value has already lost "color", but the file still holds it until this save
    // rewrites it.
    EXPECT_EQ(call("shortcuts_save", { { "store", loaded } }), Json());
    EXPECT_EQ(read_text(file()).find("color"), std::string::npos);
    EXPECT_EQ(call("shortcuts_load"), loaded);
}

// The pretty layout, byte for byte: two blanks per level, nulls written, an empty list as [], no final line feed.
TEST_F(LauncherStore, WritesThePrettyLayout)
{
    // Neither "seeded" nor the tile's optional keys are given, so the expected text also shows
    // that a save writes out the defaults.
    Json store = { { "version", 1 }, { "shortcuts", Json::array({ tile("t1", "file", "/é") }) } };
    call("shortcuts_save", { { "store", store } });
    EXPECT_EQ(read_text(file()),
        "{\n"
        "  \"version\": 1,\n"
        "  \"shortcuts\": [\n"
        "    {\n"
        "      \"id\": \"t1\",\n"
        "      \"kind\": \"file\",\n"
        "      \"label\": \"t1\",\n"
        "      \"target\": \"/é\",\n"
        "      \"icon\": null,\n"
        "      \"group\": null,\n"
        "      \"order\": 0\n"
        "    }\n"
        "  ],\n"
        "  \"seeded\": false\n"
        "}");
    // The version is kept as given: 3 stays 3 and is not reset to 1.
    call("shortcuts_save", { { "store", { { "version", 3 }, { "shortcuts", Json::array() }, { "seeded", true } } } });
    EXPECT_EQ(read_text(file()), "{\n  \"version\": 3,\n  \"shortcuts\": [],\n  \"seeded\": true\n}");
}

TEST_F(LauncherStore, DamagedFilesAreRefusedAndLeftUntouched)
{
    struct Case {
        char const* text;
        char const* message;
    };
    // Each row pairs a file with a part of the message it must cause. An empty part is found in
    // any text, so the row with trailing text checks only the common prefix. The version 1.0 is
    // refused although its value is whole, because the field takes integers only.
    Case const cases[] = {
        { R"({"shortcuts":[]})", "missing field `version`" },
        { R"({"version":1})", "missing field `shortcuts`" },
        { R"({"version":-1,"shortcuts":[]})", "field `version`" },
        { R"({"version":1.0,"shortcuts":[]})", "field `version`" },
        { R"({"version":1,"shortcuts":[{"id":"a","kind":"file","label":"A","target":"/x","order":1.5}]})",
            "field `order`" },
        { R"({"version":1,"shortcuts":[{"id":"a","kind":"file","label":"A"}]})", "missing field `target`" },
        { R"({"version":1,"version":1,"shortcuts":[]})", "duplicate key `version`" },
        { R"({"version":1,"shortcuts":[]} x)", "" },
        { R"([1,2])", "expected struct ShortcutStore" },
        { R"({"version":1,"shortcuts":[], "seeded":"yes"})", "field `seeded`" },
    };
    for (auto const& each : cases) {
        store_text(each.text);
        auto error = load_error();
        EXPECT_TRUE(error.starts_with(fmt::format("配置损坏（{}）：", file().string())))
            << each.text << " -> " << error;
        EXPECT_NE(error.find(each.message), std::string::npos) << each.text << " -> " << error;
        EXPECT_EQ(read_text(file()), each.text);
    }
    // The byte 0xff can't occur in UTF-8, so this fails as a read error, before the text is judged
    // as JSON.
    store_text(std::string("{\"version\":1,\"shortcuts\":[],\"x\":\"\xff\"}"));
    EXPECT_TRUE(load_error().starts_with("读取失败：")) << load_error();

    // A huge file is not read at all.
    fs::resize_file(file(), JSON_STORE_MAX_BYTES + 1);
    // One byte over the limit is enough. The invalid byte is still in the file, so getting the
    // size message rather than the read error shows that the size is checked first.
    EXPECT_TRUE(load_error().starts_with(fmt::format("配置损坏（{}）：文件超过", file().string()))) << load_error();
    EXPECT_EQ(fs::file_size(file()), JSON_STORE_MAX_BYTES + 1);

    // A pipe in its place (another program could hold it open without ever writing): refused without waiting.
    fs::remove(file());
    // mkfifo fails if the path exists, hence the removal before it.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_TRUE(load_error().starts_with("读取失败：")) << load_error();
    EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(LauncherStore, SaveRefusesAStoreOfTheWrongShapeAndWritesNothing)
{
    // The arguments go in as raw text because a parsed object could not carry the duplicate
    // "version" key. No store exists beforehand, so a file appearing after any refusal would mean
    // that something was written.
    for (auto const* arguments :
        { R"({"store":{"shortcuts":[]}})", R"({"store":{"version":1,"shortcuts":[{"id":"a"}]}})",
            R"({"store":{"version":1,"version":2,"shortcuts":[]}})",
            R"({"store":{"version":1,"shortcuts":[],"seeded":1}})" }) {
        auto answer = bridge.call_raw("shortcuts_save", arguments);
        EXPECT_FALSE(answer) << arguments;
        EXPECT_FALSE(fs::exists(file())) << arguments;
    }
}

TEST_F(LauncherStore, AStaleTemporaryFileIsOverwrittenAndAFailedRenameKeepsTheOldFile)
{
    // A save writes to the store's path plus ".tmp" and then renames that over the store, so these
    // tests must build the same name.
    auto temporary = file();
    temporary += ".tmp";
    write_text(temporary, "stale stale stale stale stale stale");
    Json store = { { "version", 1 }, { "shortcuts", Json::array() } };
    call("shortcuts_save", { { "store", store } });
    // The rename moves the temporary file away, so its absence shows that the save went through to
    // the end.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(call("shortcuts_load")["version"], 1);

    // launcher.json replaced by a non-empty folder: the rename fails, the temporary file stays.
    fs::remove(file());
    fs::create_directories(file() / "inside");
    auto error = refusal("shortcuts_save", { { "store", store } });
    EXPECT_TRUE(error.starts_with("保存失败：")) << error;
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(LauncherStore, AnUnwritableTemporaryFileIsAWriteFailure)
{
    auto temporary = file();
    temporary += ".tmp";
    // A folder at the temporary path can't be opened for writing, so the save stops before the
    // rename. That is why the message differs from the one for a failed rename.
    fs::create_directories(temporary);
    auto error = refusal("shortcuts_save", { { "store", { { "version", 1 }, { "shortcuts", Json::array() } } } });
    EXPECT_TRUE(error.starts_with("写入失败：")) << error;
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LauncherStore, EachScopeHasItsOwnFile)
{
    Json guest = { { "version", 1 }, { "shortcuts", Json::array({ tile("g", "file") }) }, { "seeded", true } };
    Json account = { { "version", 1 }, { "shortcuts", Json::array({ tile("a", "url", "https://a.example/") }) } };
    set_active_account_id("acct-1");
    call("shortcuts_save", { { "store", account } });
    set_active_account_id(std::nullopt);
    // Read before the guest store is first saved: an empty list here proves that the account's
    // tile did not land in the guest's file.
    EXPECT_EQ(call("shortcuts_load")["shortcuts"], Json::array());
    call("shortcuts_save", { { "store", guest } });
    set_active_account_id("acct-1");
    EXPECT_EQ(call("shortcuts_load")["shortcuts"][0]["id"], "a");
    set_active_account_id(std::nullopt);
    EXPECT_EQ(call("shortcuts_load")["shortcuts"][0]["id"], "g");
}

// Dock seeding with fixed defaults: real files stand for the applications, icons come from a counting renderer
// that has nothing to show (so tiles keep no icon).
class DockSeed : public LauncherStore {
protected:
    void SetUp() override
    {
        LauncherStore::SetUp();
        for (auto const* name : { "files.desktop", "browser.desktop", "mail.desktop" })
            write_text(home.home() / name, "[Desktop Entry]\nType=Application\nName=x\n");
        // Runs only when seeding asks for the defaults. The second entry names a file that is
        // never created, so four candidates yield three tiles.
        options.defaults = [this] {
            return std::vector<DockApplication> {
                { "文件", (home.home() / "files.desktop").string() },
                { "Browser", (home.home() / "missing.desktop").string() },
                { "Browser", (home.home() / "browser.desktop").string() },
                { "邮件", (home.home() / "mail.desktop").string() },
            };
        };
    }
    // Gives "id@order" for each tile in stored sequence, so one comparison covers ids, orders and
    // position.
    std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        auto store = call("shortcuts_load");
        for (auto const& each : store["shortcuts"])
            out.push_back(fmt::format("{}@{}", each["id"].get<std::string>(), each["order"].get<std::int64_t>()));
        return out;
    }

    DockSeedOptions options;
};

TEST_F(DockSeed, FirstStartAddsTheDefaultsWithoutGapsAndOnlyOnce)
{
    seed_dock_defaults(app, options);
    // Numbers are given after the missing application is dropped: the existing browser is third
    // among the candidates but becomes tile 1.
    EXPECT_EQ(ids(), (std::vector<std::string> { "dock-default-0@0", "dock-default-1@1", "dock-default-2@2" }));
    auto store = call("shortcuts_load");
    EXPECT_EQ(store["seeded"], true);
    EXPECT_EQ(store["shortcuts"][1]["label"], "Browser");
    EXPECT_EQ(store["shortcuts"][1]["kind"], "app");
    EXPECT_EQ(store["shortcuts"][1]["target"], (home.home() / "browser.desktop").string());

    // The user removed them; a second start adds nothing.
    call("shortcuts_save", { { "store", { { "version", 1 }, { "shortcuts", Json::array() }, { "seeded", true } } } });
    // The list is empty as on a first start, so only the "seeded" mark can hold the defaults back.
    seed_dock_defaults(app, options);
    EXPECT_TRUE(ids().empty());
}

TEST_F(DockSeed, DefaultsFollowTheTilesAlreadyThere)
{
    Json files = { { "version", 1 }, { "shortcuts", Json::array({ tile("f1", "file"), tile("f2", "file") }) } };
    call("shortcuts_save", { { "store", files } });
    seed_dock_defaults(app, options);
    // Numbering starts at the count of tiles present, not after their highest order: both have
    // order 0, yet the first default gets 2.
    EXPECT_EQ(ids(),
        (std::vector<std::string> { "f1@0", "f2@0", "dock-default-2@2", "dock-default-3@3", "dock-default-4@4" }));

    // One existing app tile is enough to keep all defaults out, but the store is still marked as
    // seeded.
    Json with_app = { { "version", 1 }, { "shortcuts", Json::array({ tile("mine", "app") }) } };
    call("shortcuts_save", { { "store", with_app } });
    seed_dock_defaults(app, options);
    EXPECT_EQ(ids(), (std::vector<std::string> { "mine@0" }));
    EXPECT_EQ(call("shortcuts_load")["seeded"], true);
}

// Seeding runs on the main thread before any window, and each rendering may wait for its child up to the deadline:
// the new tiles' icons are made side by side, so the start waits for one deadline, not one per tile. Each rendering
// here waits until all three have begun (a generous ceiling, far above any load), which happens only side by side.
TEST_F(DockSeed, TheNewTilesIconsAreRenderedSideBySide)
{
    // Guards the three counters, which the renderings change from several threads. They are locals
    // captured by reference, so seeding must not return while a rendering still runs.
    std::mutex lock;
    std::condition_variable changed;
    std::size_t begun = 0;
    std::size_t most_at_once = 0;
    std::size_t running = 0;
    options.render = [&](std::string const&, fs::path const& output) {
        std::unique_lock guard(lock);
        ++begun;
        most_at_once = std::max(most_at_once, ++running);
        changed.notify_all();
        // Waits on "begun", which never falls, and not on "running", which drops as soon as the
        // first one leaves and could strand the others. Side by side, the third arrival releases
        // all three; one after another, the first would sit out the 60 seconds and the peak would
        // stay below 3.
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return begun >= 3; });
        --running;
        guard.unlock();
        // Starts with the eight-byte PNG signature, so that the output passes for an image and
        // ends up in the tile as a data URL.
        write_text(output, std::string("\x89PNG\r\n\x1a\n", 8) + "tile");
        return true;
    };
    seed_dock_defaults(app, options);
    EXPECT_EQ(most_at_once, 3u);
    auto store = call("shortcuts_load");
    ASSERT_EQ(store["shortcuts"].size(), 3u);
    for (auto const& tile : store["shortcuts"])
        EXPECT_TRUE(tile["icon"].is_string() && tile["icon"].get<std::string>().starts_with("data:image/png;base64,"))
            << tile.dump();
}

TEST_F(DockSeed, ADamagedStoreIsLeftAloneAndAnUnwritableOneIsReported)
{
    store_text("{ damaged");
    // Seeding has to load the store first; when that fails it must not replace the user's file
    // with a fresh one holding the defaults.
    seed_dock_defaults(app, options);
    EXPECT_EQ(read_text(file()), "{ damaged");

    fs::remove(file());
    auto temporary = file();
    temporary += ".tmp";
    // Blocks the temporary path with a folder, so loading succeeds as a new store and only the
    // write fails.
    fs::create_directories(temporary);
    StderrCapture capture;
    capture.start();
    seed_dock_defaults(app, options);
    auto logged = capture.stop();
    // Seeding returns no error to its caller here, so the line on stderr is what shows the
    // failure, with the save's own message inside it.
    EXPECT_NE(logged.find("[dock] 默认常用 App 没能写进 launcher.json：写入失败："), std::string::npos) << logged;
    EXPECT_FALSE(fs::exists(file()));
}

} // namespace
