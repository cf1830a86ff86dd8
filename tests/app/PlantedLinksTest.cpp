// Every place that opens, writes, moves or deletes below a folder the application owns, run with a symbolic link
// planted where it acts: as the last component, as a folder in the middle, and in place of the application's own root
// folder; and with a hard link to a file outside, a FIFO and a socket at the name it acts on. Whatever is planted,
// nothing outside changes (neither content nor permissions) and nothing waits; with nothing planted, the place does
// its work.

#include "assets/Downloads.h"
#include "assets/Migrate.h"
#include "assets/Store.h"
#include "common/Crypto.h"
#include "common/Date.h"
#include "common/SyncDirty.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "data_scope/SyncLog.h"
#include "docs/Images.h"
#include "docs/Mirror.h"
#include "launcher/Icons.h"
#include "learn/NoteImages.h"
#include "lib/Trace.h"
#include "projects/Store.h"
#include "projects/ZoneMigration.h"
#include "reading/Shelf.h"
#include "reading/Tts.h"
#include "shot/Shot.h"
#include "storage/Database.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"
#include "workflow/ConfinedFile.h"
#include "workflow/Paths.h"
#include "workspaces/JsonStore.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace Quill {
namespace {

namespace fs = std::filesystem;

using Testing::read_text;
using Testing::write_text;

using Testing::Plant;
using Testing::plant_name;

using Testing::tree_snapshot;

DocumentRecord document(std::string folder)
{
    DocumentRecord record;
    record.title = "计划";
    record.body = "正文";
    record.folder = std::move(folder);
    record.uid = "doc:abcdef12";
    return record;
}

std::string const PNG_BYTES("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A whole 1 × 1 picture, for the icon renderer to load.
std::string const WHOLE_PNG = *base64_decode_strict(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");

// The database as the application opens it: the active scope's file, opened (and created) by path.
void open_scope_database()
{
    if (auto path = account_db_path(Platform::default_path_resolver()))
        (void)open_db_path(*path, OPEN_READ_WRITE, false);
}

// One place: its root (the application's own folder), the folder below it where it acts, the name it acts on, and
// the operation.
struct Place {
    char const* name;
    std::function<fs::path(fs::path const& home)> root;
    // Below the root; empty when the place acts in the root itself (then nothing is planted in the middle).
    fs::path middle;
    // The name the operation creates, replaces or removes in the middle folder.
    std::function<std::string()> leaf;
    std::function<void(fs::path const& home)> run;
    // With nothing planted, a file of ours is at the leaf's name first (a place that keeps an existing file would
    // then have nothing to do).
    bool leaf_exists_first { true };
    // Files made beside the leaf wherever it is planted, after it (so that the leaf is the oldest).
    std::vector<std::string> extras {};
    // The folder below the root that a link replaces for Plant::Middle; empty: the middle folder itself.
    fs::path linked_folder {};
    // The place only reads: with nothing planted, it changes nothing either.
    bool reads { false };
};

fs::path documents(fs::path const& home)
{
    return home / "Documents";
}

fs::path data_root(fs::path const& home)
{
    return home / ".local" / "share" / "com.brackenfel.quillstrand";
}

fs::path config_root(fs::path const& home)
{
    return home / ".config" / "com.brackenfel.quillstrand";
}

std::vector<Place> places()
{
    auto const& paths = Platform::default_path_resolver();
    auto fixed = [](std::string name) { return [name] { return name; }; };
    return {
        { "a document's Markdown copy", [](fs::path const& home) { return documents(home) / "velmorune"; }, "evil",
            fixed("计划-abcdef12.md"),
            [](fs::path const&) { (void)sync_mirror_file(user_docs_root(), document("evil")); } },
        { "a document's copy renamed: the old copy removed",
            [](fs::path const& home) { return documents(home) / "velmorune"; }, "evil", fixed("计划-abcdef12.md"),
            [](fs::path const&) {
                (void)write_document_mirror(user_docs_root(), document("evil"), document("kept"));
            } },
        { "a document's copy removed", [](fs::path const& home) { return documents(home) / "velmorune"; }, "evil",
            fixed("计划-abcdef12.md"),
            [](fs::path const&) {
                (void)remove_mirror_file(user_docs_root(), user_docs_root() / "evil" / "计划-abcdef12.md");
            } },
        { "a document's picture", [](fs::path const& home) { return documents(home) / "velmorune"; }, "媒体/_guest",
            fixed("img-123.png"),
            [](fs::path const&) {
                (void)save_document_image(user_docs_root(), "媒体/_guest", "a.png", base64_encode(PNG_BYTES), 123);
            } },
        { "a download", [](fs::path const& home) { return home / "Downloads" / "velmorune"; }, "", fixed("file.bin"),
            [](fs::path const&) { (void)save_download("file.bin", "downloaded"); } },
        { "an asset placed in the library", [](fs::path const& home) { return documents(home) / "素材"; }, ".图片",
            fixed("source.png"),
            [](fs::path const& home) {
                auto root = asset_library_root();
                (void)asset_place_file(home / "source.png", root / ".图片", "source.png", true, root);
            } },
        { "an asset moved into the library", [](fs::path const& home) { return documents(home) / "素材"; }, ".图片",
            fixed("source.png"),
            [](fs::path const& home) {
                auto root = asset_library_root();
                (void)asset_move_file(home / "source.png", root / ".图片" / "source.png", root);
            },
            false },
        { "a learning picture", [](fs::path const& home) { return documents(home) / "学习笔记"; }, "_guest/媒体",
            fixed("img-20250102-030405-006.png"),
            [&paths](fs::path const&) {
                CivilDateTime time {
                    .year = 2025, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5, .millisecond = 6
                };
                (void)store_note_image(paths, "_guest", "a.png", base64_encode(PNG_BYTES), time);
            } },
        { "a screenshot", [](fs::path const& home) { return documents(home) / "截图"; }, "_guest",
            [] { return fmt::format("shot-{}.png", local_stamp()); },
            [&paths](fs::path const&) { (void)shot_save(paths, nullptr, base64_encode(PNG_BYTES), false); } },
        { "a project's folders", [](fs::path const& home) { return documents(home) / "velmorune"; }, "Projects/p",
            fixed("01-立项"), [](fs::path const&) { (void)ensure_zone_dirs(user_docs_root() / "Projects" / "p"); },
            false },
        { "a project's Markdown file", [](fs::path const& home) { return documents(home) / "velmorune"; }, "Projects/p",
            fixed("说明.md"),
            [](fs::path const&) { (void)write_unique_markdown(user_docs_root() / "Projects" / "p", "说明", "正文"); } },
        { "a workflow's file", [](fs::path const& home) { return documents(home) / "velmorune"; }, "workflows/sub",
            fixed("out.txt"),
            [](fs::path const&) { (void)confined_write(*workflows_dir(), "sub/out.txt", "written"); } },
        { "a book's shelf copy", data_root, "books", fixed(fmt::format("{}.txt", content_digest("book"))),
            [&paths](fs::path const& home) { (void)book_copy_to_shelf(paths, home / "book.txt", "book", {}); }, false },
        { "a reading background", data_root, "reading-skins", fixed(fmt::format("{}.png", content_digest(PNG_BYTES))),
            [&paths](fs::path const& home) { (void)copy_skin_image(paths, (home / "skin.png").string()); }, false },
        { "a read-aloud clip", [](fs::path const& home) { return home / ".cache" / "tts"; }, "", fixed("clip.wav"),
            [](fs::path const& home) {
                (void)write_wav_clip(home / ".cache" / "tts" / "clip.wav", 16000, std::vector<float> { 0.0f });
            } },
        { "the mail sync log", data_root, "", fixed("mail-sync.log"),
            [&paths](fs::path const&) { mail_sync_log_append(paths, "a line"); } },
        { "the trace and panic log", config_root, "", fixed("record-trace.log"),
            [](fs::path const& home) { file_append_bytes(config_root(home) / "record-trace.log", "a line\n"); } },
        { "old database backups pruned", [](fs::path const& home) { return data_root(home) / "backups"; }, "",
            fixed("quillstrand-v1-1.db"),
            [](fs::path const& home) { (void)prune_db_backups(data_root(home) / "backups"); }, true,
            { "quillstrand-v1-2.db", "quillstrand-v1-3.db", "quillstrand-v1-4.db" } },
        { "the screenshot settings", config_root, "", fixed("shot.json"),
            [&paths](fs::path const&) { (void)store_shot_settings(paths, ShotSettings {}); } },
        { "a workspace store", config_root, "", fixed("sites.json"),
            [](fs::path const& home) { (void)write_json_store(config_root(home) / "sites.json", Json::array()); } },
        { "the development credential file", data_root, "", fixed("dev-credentials.json"),
            [](fs::path const& home) {
                (void)dev_credentials_save(data_root(home) / "dev-credentials.json", { { "k", "v" } });
            } },
        { "the old document copies moved in", [](fs::path const& home) { return documents(home) / "velmorune"; },
            "evil", fixed("x.md"),
            [](fs::path const& home) {
                write_text(
                    (fs::create_directories(home / "legacy" / "evil"), home / "legacy" / "evil" / "x.md"), "legacy");
                (void)move_dir_tree(home / "legacy", user_docs_root());
            },
            false },
        { "read-aloud clips pruned", [](fs::path const& home) { return home / ".cache" / "tts"; }, "", fixed("old.wav"),
            [](fs::path const& home) { prune_tts_cache(home / ".cache" / "tts", 0); } },
        { "the database", data_root, "accounts/_guest", fixed("quillstrand.db"),
            [](fs::path const&) { open_scope_database(); }, false },
        { "the database's write-ahead log", data_root, "accounts/_guest", fixed("quillstrand.db-wal"),
            [](fs::path const&) { open_scope_database(); }, false },
        { "the database's shared memory", data_root, "accounts/_guest", fixed("quillstrand.db-shm"),
            [](fs::path const&) { open_scope_database(); }, false },
        { "the sync-pending marker raised", [](fs::path const& home) { return data_root(home) / "accounts/_guest"; },
            "", fixed("quillstrand.db.sync-pending"),
            [](fs::path const& home) {
                (void)take_sync_dirty();
                attach_sync_dirty_marker(data_root(home) / "accounts/_guest" / "quillstrand.db.sync-pending");
                mark_sync_dirty();
                attach_sync_dirty_marker({});
                (void)take_sync_dirty();
            },
            false },
        { "the sync-pending marker settled", [](fs::path const& home) { return data_root(home) / "accounts/_guest"; },
            "", fixed("quillstrand.db.sync-pending"),
            [](fs::path const& home) {
                attach_sync_dirty_marker(data_root(home) / "accounts/_guest" / "quillstrand.db.sync-pending");
                (void)take_sync_dirty();
                settle_sync_dirty_marker();
                attach_sync_dirty_marker({});
            } },
        { "a damaged database's backups looked over", data_root, "accounts/_guest/backups",
            fixed("quillstrand-v1-1.db"),
            [](fs::path const& home) { (void)newest_verified_backup(data_root(home) / "accounts/_guest/backups"); },
            true, {}, {}, true },
        { "a project's zones migrated", [](fs::path const& home) { return documents(home) / "velmorune"; },
            "Projects/p/01-概览", fixed("x.md"),
            [](fs::path const&) {
                auto connection = open_db_path(":memory:", OPEN_READ_WRITE, false);
                ASSERT_TRUE(connection);
                ASSERT_TRUE(connection->execute_batch(fmt::format(
                    "CREATE TABLE project (id INTEGER PRIMARY KEY, folder TEXT); CREATE TABLE document (folder TEXT);"
                    "INSERT INTO project (folder) VALUES ('{}');",
                    (user_docs_root() / "Projects" / "p").string())));
                (void)migrate_project_zones(*connection);
            },
            true, {}, "Projects" },
        { "a launcher icon rendered", [](fs::path const& home) { return home / ".cache" / "launcher-icons"; }, "",
            fixed("v3-0123456789abcdef.1-0.tmp"),
            [](fs::path const& home) {
                write_text(home / "icon.png", WHOLE_PNG);
                write_text(home / "app.desktop",
                    fmt::format("[Desktop Entry]\nType=Application\nName=A\nIcon={}\n", (home / "icon.png").string()));
                set_launcher_icon_helper_program(QUILL_ICON_HELPER);
                (void)launcher_icon_render((home / "app.desktop").string(),
                    home / ".cache" / "launcher-icons" / "v3-0123456789abcdef.1-0.tmp");
            },
            false },
        { "the active account read", data_root, "", fixed("active-account.json"),
            [&paths](fs::path const&) { load_active_account_marker(paths); }, true, {}, {}, true },
        { "the screenshot settings read", config_root, "", fixed("shot.json"),
            [&paths](fs::path const&) { (void)load_shot_settings(paths); }, true, {}, {}, true },
        { "a workspace store read", config_root, "", fixed("sites.json"),
            [](fs::path const& home) { (void)read_store_file(config_root(home) / "sites.json"); }, true, {}, {}, true },
    };
}

// Plants the links: the outside folder holds a precious file under the leaf's name wherever the planted link leads.
void plant(Plant planting, Place const& place, fs::path const& root, fs::path const& outside, std::string const& leaf)
{
    auto linked = place.linked_folder.empty() ? place.middle : place.linked_folder;
    // What the middle folder holds when reached through a link at `linked`.
    auto through_link = place.middle.lexically_relative(linked);
    fs::create_directories(outside);
    write_text(outside / leaf, "precious");
    fs::create_directories(outside / place.middle);
    write_text(outside / place.middle / leaf, "precious");
    fs::create_directories(outside / through_link);
    write_text(outside / through_link / leaf, "precious");
    fs::create_directories(root.parent_path());
    for (auto const& extra : place.extras) {
        write_text(outside / extra, "precious");
        write_text(outside / place.middle / extra, "precious");
    }
    switch (planting) {
    case Plant::None:
        fs::create_directories(root / place.middle);
        if (place.leaf_exists_first)
            write_text(root / place.middle / leaf, "ours");
        break;
    case Plant::Last:
        fs::create_directories(root / place.middle);
        fs::create_symlink(outside / leaf, root / place.middle / leaf);
        break;
    case Plant::Middle:
        fs::create_directories((root / linked).parent_path());
        fs::create_directory_symlink(outside, root / linked);
        break;
    case Plant::Root:
        fs::create_directory_symlink(outside, root);
        break;
    case Plant::HardLink:
    case Plant::Fifo:
    case Plant::Socket:
        fs::create_directories(root / place.middle);
        Testing::plant_at_name(planting, root / place.middle / leaf, outside / leaf);
        break;
    }
    if (planting != Plant::Middle && planting != Plant::Root) {
        for (auto const& extra : place.extras)
            write_text(root / place.middle / extra, "ours");
    }
}

TEST(PlantedLinks, NoPlaceWritesMovesOrDeletesOutsideTheFoldersItOwns)
{
    for (auto const& place : places()) {
        for (auto planting : Testing::ALL_PLANTINGS) {
            if (planting == Plant::Middle && place.middle.empty())
                continue;
            Testing::ScopedHome home;
            auto const& h = home.home();
            write_text(h / "source.png", PNG_BYTES);
            write_text(h / "skin.png", PNG_BYTES);
            write_text(h / "book.txt", "book");
            auto root = place.root(h);
            auto outside = h / "outside";
            auto leaf = place.leaf();
            plant(planting, place, root, outside, leaf);
            auto outside_before = tree_snapshot(outside);
            auto modes_before = Testing::mode_snapshot(outside);
            auto root_before = tree_snapshot(root);
            // A FIFO with nobody at its other end must be refused at once, never waited on.
            Testing::within_ceiling(fmt::format("{}, {}", place.name, plant_name(planting)), [&] { place.run(h); });
            EXPECT_EQ(tree_snapshot(outside), outside_before) << place.name << ", " << plant_name(planting);
            EXPECT_EQ(Testing::mode_snapshot(outside), modes_before) << place.name << ", " << plant_name(planting);
            if (planting == Plant::None && !place.reads) {
                EXPECT_NE(tree_snapshot(root), root_before) << place.name << " did nothing";
            }
        }
    }
}

// The user's own Documents and Downloads folders may be links of their choosing: the places work through them.
TEST(PlantedLinks, TheUsersOwnFoldersMayBeLinks)
{
    Testing::ScopedHome home;
    auto const& h = home.home();
    fs::create_directories(h / "elsewhere" / "Documents");
    fs::create_directories(h / "elsewhere" / "Downloads");
    fs::create_directory_symlink(h / "elsewhere" / "Documents", h / "Documents");
    fs::create_directory_symlink(h / "elsewhere" / "Downloads", h / "Downloads");
    ASSERT_TRUE(sync_mirror_file(user_docs_root(), document("a")));
    EXPECT_EQ(read_text(h / "elsewhere" / "Documents" / "velmorune" / "a" / "计划-abcdef12.md"), "正文");
    ASSERT_TRUE(save_download("x.bin", "x"));
    EXPECT_EQ(read_text(h / "elsewhere" / "Downloads" / "velmorune" / "x.bin"), "x");
}

} // namespace
} // namespace Quill
