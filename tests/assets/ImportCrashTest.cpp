#include "AssetFixture.h"
#include "assets/Editing.h"
#include "assets/Migrate.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/TemporarySweep.h"
#include "storage/Database.h"

#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;
namespace fs = std::filesystem;

namespace {

// Every step a crash can fall between, for each write that puts a file into the library under a row: an import, a
// new version from another file, a new version from the current version's own file changed in place (a copy: the old
// version keeps its file), and the start-up repair that moves an extension-less file into its kind folder. On one
// volume and across two (a copy whose source stays until the row exists), and a copy cut short by the crash. The
// child writes and is killed at the step; the next start settles what it left; then nothing of the person's is lost,
// no file lacks its row, no row its file, no temporary stays.
enum class Operation {
    Import,
    NewVersion,
    NewVersionInPlace,
    Repair,
};

struct CrashCase {
    char const* name;
    bool cross_volume;
    std::optional<AssetImportStep> kill_at;
    bool cut_copy_short { false };
    Operation operation { Operation::Import };
    // The person's file is hidden and named as our temporaries are (".<name>.<12 hex>.tmp"): in the library it must
    // not keep a name the start-up sweep takes for a leftover.
    bool temporary_like_name { false };
};

CrashCase const CRASH_CASES[] = {
    { "same volume, intent written", false, AssetImportStep::IntentWritten },
    { "same volume, in the temporary", false, AssetImportStep::InTemporary },
    { "same volume, recorded", false, AssetImportStep::Recorded },
    { "same volume, placed", false, AssetImportStep::Placed },
    { "same volume, before the intent goes", false, AssetImportStep::SourceRemoved },
    { "another volume, intent written", true, AssetImportStep::IntentWritten },
    { "another volume, copied", true, AssetImportStep::InTemporary },
    { "another volume, copy cut short", true, AssetImportStep::InTemporary, true },
    { "another volume, recorded", true, AssetImportStep::Recorded },
    { "another volume, placed", true, AssetImportStep::Placed },
    { "another volume, source removed", true, AssetImportStep::SourceRemoved },
    { "no crash", false, std::nullopt },
    { "new version, intent written", false, AssetImportStep::IntentWritten, false, Operation::NewVersion },
    { "new version, in the temporary", false, AssetImportStep::InTemporary, false, Operation::NewVersion },
    { "new version, recorded", false, AssetImportStep::Recorded, false, Operation::NewVersion },
    { "new version, placed", false, AssetImportStep::Placed, false, Operation::NewVersion },
    { "new version, another volume, copy cut short", true, AssetImportStep::InTemporary, true, Operation::NewVersion },
    { "new version, another volume, recorded", true, AssetImportStep::Recorded, false, Operation::NewVersion },
    { "new version, another volume, placed", true, AssetImportStep::Placed, false, Operation::NewVersion },
    { "new version in place, intent written", false, AssetImportStep::IntentWritten, false,
        Operation::NewVersionInPlace },
    { "new version in place, copied", false, AssetImportStep::InTemporary, false, Operation::NewVersionInPlace },
    { "new version in place, copy cut short", false, AssetImportStep::InTemporary, true, Operation::NewVersionInPlace },
    { "new version in place, recorded", false, AssetImportStep::Recorded, false, Operation::NewVersionInPlace },
    { "new version in place, placed", false, AssetImportStep::Placed, false, Operation::NewVersionInPlace },
    { "new version in place, before the intent goes", false, AssetImportStep::SourceRemoved, false,
        Operation::NewVersionInPlace },
    { "repair, intent written", false, AssetImportStep::IntentWritten, false, Operation::Repair },
    { "repair, in the temporary", false, AssetImportStep::InTemporary, false, Operation::Repair },
    { "repair, recorded", false, AssetImportStep::Recorded, false, Operation::Repair },
    { "repair, placed", false, AssetImportStep::Placed, false, Operation::Repair },
    { "repair, another volume, copied", true, AssetImportStep::InTemporary, false, Operation::Repair },
    { "repair, another volume, copy cut short", true, AssetImportStep::InTemporary, true, Operation::Repair },
    { "repair, another volume, recorded", true, AssetImportStep::Recorded, false, Operation::Repair },
    { "repair, another volume, placed", true, AssetImportStep::Placed, false, Operation::Repair },
    { "repair, no crash", false, std::nullopt, false, Operation::Repair },
    { "a name like our temporaries, placed", false, AssetImportStep::Placed, false, Operation::Import, true },
    { "a name like our temporaries, no crash", false, std::nullopt, false, Operation::Import, true },
};

std::string const PNG_HEAD = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ImportCrashTest : public AssetFixture {
protected:
    // Imports `source` in a child process killed at the case's step; true when it died by SIGKILL (or, without a
    // step, finished).
    bool import_in_child(fs::path const& source, CrashCase const& crash)
    {
        return write_in_child(crash, [&](Connection const& connection) {
            AssetImport request;
            request.path = source.string();
            request.storage = "copy";
            return import_into(connection, root(), request).has_value();
        });
    }

    // Runs `work` (a write into the library) in a child process killed at the case's step; as import_in_child.
    bool write_in_child(CrashCase const& crash, std::function<bool(Connection const&)> const& work)
    {
        pid_t child = ::fork();
        if (child == 0) {
            set_asset_cross_volume_for_tests(crash.cross_volume);
            set_asset_import_step_hook_for_tests([&](AssetImportStep step) {
                if (crash.kill_at && step == *crash.kill_at)
                    ::raise(SIGKILL);
            });
            auto connection = open_db_path(handle->path(), OPEN_READ_WRITE, true);
            if (!connection)
                ::_exit(2);
            ::_exit(work(*connection) ? 0 : 3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (crash.kill_at)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // What a fresh start does before anything else: the import recovery, then the sweep of what is older.
    void fresh_start()
    {
        auto connection = raw();
        auto recovered = asset_recover_imports(connection, root());
        ASSERT_TRUE(recovered) << recovered.error().to_string();
        auto own = ConfinedPath::in_root(root(), root());
        ASSERT_TRUE(own);
        auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
        ASSERT_TRUE(sweep_temporary_files(*own, 1, later));
    }

    // Every entry below the library root (kind folders and the intent folder), by path relative to the root.
    std::vector<std::string> library_entries()
    {
        std::vector<std::string> entries;
        if (!fs::exists(root()))
            return entries;
        for (auto const& entry : fs::recursive_directory_iterator(root())) {
            if (!entry.is_directory())
                entries.push_back(fs::relative(entry.path(), root()).string());
        }
        return entries;
    }

    std::map<std::string, std::string> rows_by_path()
    {
        std::map<std::string, std::string> rows;
        auto connection = raw();
        auto statement = connection.prepare("SELECT path, hash FROM asset");
        EXPECT_TRUE(statement);
        while (statement && *statement->step())
            rows[*statement->column_text(0)] = *statement->column_text(1);
        return rows;
    }
};

} // namespace

TEST_F(ImportCrashTest, EveryCrashLeavesTheFileWholeWithItsRowOrBackWithThePerson)
{
    int serial = 0;
    std::size_t expected_rows = 0;
    // The current versions' files the person changed in place: their rows' hashes are older than their content.
    std::set<std::string> edited_in_place;
    for (auto const& crash : CRASH_CASES) {
        SCOPED_TRACE(crash.name);
        ++serial;
        auto content = fmt::format("{}:{}", crash.name, std::string(300000 + serial, 'v'));
        // Where the written file ends up in the library when the write completes, and the file it was written from.
        fs::path source;
        fs::path placed;
        std::string base_uid;
        std::int64_t repaired_id = 0;
        auto kill = [&]() -> bool {
            switch (crash.operation) {
            case Operation::Import:
                return import_in_child(source, crash);
            case Operation::NewVersion:
            case Operation::NewVersionInPlace:
                return write_in_child(crash, [&](Connection const& connection) {
                    return new_version(connection, root(), base_uid, source, std::nullopt).has_value();
                });
            case Operation::Repair:
                return write_in_child(crash, [&](Connection const&) {
                    asset_store_migrate(DbHandle(handle->path()), [](std::string_view) {});
                    return true;
                });
            }
            return false;
        };
        switch (crash.operation) {
        case Operation::Import:
            if (crash.temporary_like_name) {
                source = make_file(fmt::format("Movies/.clip-{}.0123456789ab.tmp", serial), content);
                placed = root() / ".其他" / fmt::format("clip-{}.0123456789ab.tmp", serial);
                break;
            }
            source = make_file(fmt::format("Movies/clip-{}.mp4", serial), content);
            placed = root() / ".视频" / source.filename();
            break;
        case Operation::NewVersion:
        case Operation::NewVersionInPlace: {
            auto base = make_file(fmt::format("Movies/base-{}.mp4", serial), "base " + content);
            ASSERT_TRUE(import_in_child(base, { "base", false, std::nullopt }));
            ++expected_rows;
            auto connection = raw();
            base_uid = *connection.query_row(
                "SELECT uid FROM asset WHERE path = ?1", [](Statement& row) { return row.column_text(0); },
                (root() / ".视频" / base.filename()).string());
            if (crash.operation == Operation::NewVersion) {
                source = make_file(fmt::format("Movies/clip-{}.mp4", serial), content);
                placed = root() / ".视频" / source.filename();
            } else {
                source = root() / ".视频" / base.filename();
                write_text(source, content);
                edited_in_place.insert(source.string());
                placed = root() / ".视频" / fmt::format("base-{} (2).mp4", serial);
            }
            break;
        }
        case Operation::Repair: {
            content = PNG_HEAD + content;
            fs::create_directories(root() / ".其他");
            source = root() / ".其他" / fmt::format("scan-{}", serial);
            write_text(source, content);
            repaired_id = add_row("other", source.string(), 1, false, false, static_cast<std::int64_t>(content.size()),
                "copy", system_folder("other"), sha256_hex(content));
            placed = root() / ".图片" / fmt::format("scan-{}.png", serial);
            break;
        }
        }
        ASSERT_TRUE(kill());
        ++expected_rows;
        if (crash.cut_copy_short) {
            for (auto const& entry : fs::recursive_directory_iterator(root())) {
                if (entry.path().filename().string().ends_with(".import"))
                    fs::resize_file(entry.path(), 1000);
            }
        }
        fresh_start();

        // No row without its whole file, no file without its row, nothing hidden left over.
        auto rows = rows_by_path();
        for (auto const& [path, hash] : rows) {
            ASSERT_TRUE(fs::exists(path)) << path;
            if (!edited_in_place.contains(path)) {
                EXPECT_EQ(sha256_hex(read_text(path)), hash) << path;
            }
        }
        for (auto const& entry : library_entries()) {
            EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
            EXPECT_TRUE(rows.contains((root() / entry).string())) << entry;
        }
        auto in_library = rows.contains(placed.string());
        switch (crash.operation) {
        case Operation::Import:
        case Operation::NewVersion: {
            // The person's file is in exactly one place: still theirs, or in the library.
            EXPECT_NE(fs::exists(source), in_library);
            if (crash.operation == Operation::NewVersion) {
                // The old version is archived exactly when the new one is recorded.
                EXPECT_EQ(scalar(fmt::format("SELECT archived FROM asset WHERE uid = '{}'", base_uid)), in_library);
            }
            if (fs::exists(source)) {
                EXPECT_EQ(read_text(source), content);
                // Written again, it takes its own name: nothing of the crash holds the name.
                ASSERT_TRUE(crash.operation == Operation::Import
                        ? import_in_child(source, { "again", crash.cross_volume, std::nullopt })
                        : write_in_child(
                            { "again", crash.cross_volume, std::nullopt }, [&](Connection const& connection) {
                                return new_version(connection, root(), base_uid, source, std::nullopt).has_value();
                            }));
                fresh_start();
                EXPECT_FALSE(fs::exists(source));
            }
            EXPECT_EQ(read_text(placed), content);
            break;
        }
        case Operation::NewVersionInPlace:
            // The current version's file is never taken away; the new version is a whole copy or absent.
            EXPECT_EQ(read_text(source), content);
            EXPECT_TRUE(rows.contains(source.string()));
            EXPECT_EQ(scalar(fmt::format("SELECT archived FROM asset WHERE uid = '{}'", base_uid)), in_library);
            if (in_library)
                EXPECT_EQ(read_text(placed), content);
            else
                --expected_rows;
            break;
        case Operation::Repair: {
            // The row names the one place the file is, whole: the old one, or the kind folder it was repaired into.
            auto connection = raw();
            auto path = fs::path(*connection.query_row(
                "SELECT path FROM asset WHERE id = ?1", [](Statement& row) { return row.column_text(0); },
                repaired_id));
            EXPECT_TRUE(path == source || path == placed) << path;
            EXPECT_EQ(read_text(path), content);
            EXPECT_NE(fs::exists(source), fs::exists(placed));
            break;
        }
        }
    }
    EXPECT_EQ(rows_by_path().size(), expected_rows);
}

TEST_F(ImportCrashTest, AFullDiskAcrossVolumesSaysSoAndKeepsTheSource)
{
    auto content = std::string(3 << 20, 'f');
    auto source = make_file("Movies/big.mp4", content);
    pid_t child = ::fork();
    if (child == 0) {
        // A file size limit stands in for the full disk: the copy's write fails with its own number.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            1 << 20, 1 << 20
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        set_asset_cross_volume_for_tests(true);
        auto connection = open_db_path(handle->path(), OPEN_READ_WRITE, true);
        AssetImport request;
        request.path = source.string();
        request.storage = "copy";
        auto imported = import_into(*connection, root(), request);
        ::_exit(!imported && imported.error().code() == EFBIG ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the import answered another error than the copy's own";
    EXPECT_EQ(read_text(source), content);
    EXPECT_TRUE(library_entries().empty());
}

// A name at the longest a folder takes still passes through its temporary.
TEST_F(ImportCrashTest, TheLongestNamePassesThroughItsTemporary)
{
    auto name = std::string(251, 'n') + ".mp4";
    auto source = make_file("Movies/" + name, "long");
    ASSERT_TRUE(import_in_child(source, { "long name", false, std::nullopt }));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_text(root() / ".视频" / name), "long");
}

namespace {

// An intent as an import writes it: NUL-separated fields after the format's mark.
std::string intent_bytes(
    std::string const& uid, fs::path const& source, fs::path const& temporary, std::string const& hash)
{
    std::string bytes;
    for (std::string const& field : { std::string("quill-import-1"), uid, source.string(), temporary.string(), hash }) {
        bytes += field;
        bytes += '\0';
    }
    return bytes;
}

} // namespace

// The recovery acts only on what its own imports promised: an intent planted in the library (where a synced Documents
// folder or another device can put one), one cut short, or one naming a file that is no import temporary never
// moves or removes a file of the person's or of the library.
TEST_F(ImportCrashTest, RecoveryTouchesNothingItsOwnImportsDidNotPromise)
{
    auto kept = make_file("Movies/kept.mp4", "kept in the library");
    ASSERT_TRUE(import_in_child(kept, { "kept", false, std::nullopt }));
    auto library_file = root() / ".视频" / "kept.mp4";
    ASSERT_EQ(read_text(library_file), "kept in the library");
    auto kept_uid = [&] {
        auto connection = raw();
        return *connection.query_optional("SELECT uid FROM asset", [](Statement& row) { return row.column_text(0); });
    }();
    ASSERT_TRUE(kept_uid);
    auto other = make_file("Papers/other.pdf", "the person's other file");
    auto planted = root() / ".视频" / ".evil.0123456789ab.import";
    write_text(planted, "planted");
    auto outside = home.home() / ".config" / "autostart" / "evil.desktop";
    fs::create_directories(outside.parent_path());
    // An archived version whose file holds the same content as the current one.
    auto older_version = root() / ".视频" / "kept-v1.mp4";
    write_text(older_version, "kept in the library");
    add_row("video", older_version.string(), 1, true, false, 19, "copy", system_folder("video"),
        sha256_hex("kept in the library"));
    auto intents = [&] {
        auto connection = raw();
        return asset_import_intent_folder(connection, root());
    }();

    struct Planted {
        char const* name;
        fs::path folder;
        std::string bytes;
    };
    Planted const cases[] = {
        { "in the library: an asset's file given as the temporary", root() / ".导入中",
            intent_bytes("asset:a1", other, library_file, sha256_hex("the person's other file")) },
        { "in the library: a planted file given back outside", root() / ".导入中",
            intent_bytes("asset:a2", outside, planted, sha256_hex("planted")) },
        { "cut short", intents, intent_bytes("asset:a3", other, planted, "").substr(0, 30) },
        { "an asset's file given as the temporary", intents,
            intent_bytes("asset:a4", other, library_file, sha256_hex("the person's other file")) },
        { "a recorded row's uid with another file as its source", intents,
            intent_bytes(*kept_uid, other, root() / ".视频" / ".kept.mp4.0123456789ab.import",
                sha256_hex("the person's other file")) },
        { "a recorded row's uid with another row's file of the same content as its source", intents,
            intent_bytes(*kept_uid, older_version, root() / ".视频" / ".kept.mp4.0123456789ab.import",
                sha256_hex("kept in the library")) },
    };
    for (auto const& intent : cases) {
        SCOPED_TRACE(intent.name);
        fs::create_directories(intent.folder);
        write_text(intent.folder / "planted.intent", intent.bytes);
        auto connection = raw();
        ASSERT_TRUE(asset_recover_imports(connection, root()));
        EXPECT_EQ(read_text(library_file), "kept in the library");
        EXPECT_EQ(read_text(older_version), "kept in the library");
        EXPECT_EQ(read_text(other), "the person's other file");
        EXPECT_EQ(read_text(planted), "planted");
        EXPECT_FALSE(fs::exists(outside));
        fs::remove(intent.folder / "planted.intent");
    }
}

// Between the crash and the next start the person put another file under the moved file's old name: the moved file
// comes back beside it, and neither is lost.
TEST_F(ImportCrashTest, AMovedFileComesBackBesideANewFileUnderItsName)
{
    auto source = make_file("Movies/clip.mp4", "the original");
    ASSERT_TRUE(import_in_child(source, { "moved", false, AssetImportStep::InTemporary }));
    ASSERT_FALSE(fs::exists(source));
    write_text(source, "made again after the crash");
    fresh_start();
    EXPECT_EQ(read_text(source), "made again after the crash");
    EXPECT_EQ(read_text(home.home() / "Movies" / "clip (2).mp4"), "the original");
    EXPECT_TRUE(rows_by_path().empty());
}

// An intent naming a file of the person's with that file's own hash and the uid of a recorded asset never makes the
// start-up recovery remove that file: the database's record of the row decides, not the intent.
TEST_F(ImportCrashTest, APlantedIntentNeverRemovesAFileTheLibraryDoesNotHold)
{
    auto kept = make_file("Movies/kept.mp4", "asset");
    ASSERT_TRUE(import_in_child(kept, { "kept", false, std::nullopt }));
    std::string uid;
    {
        auto connection = raw();
        auto statement = connection.prepare("SELECT uid FROM asset");
        ASSERT_TRUE(statement);
        ASSERT_TRUE(*statement->step());
        uid = *statement->column_text(0);
    }
    auto precious = make_file("Notes/precious.txt", "the person's own");
    std::string intent;
    for (std::string const& field : { std::string("quill-import-1"), uid, precious.string(),
             (root() / ".视频" / ".ghost.0123456789ab.import").string(), sha256_hex("the person's own") }) {
        intent += field;
        intent += '\0';
    }
    auto intents = [&] {
        auto connection = raw();
        return asset_import_intent_folder(connection, root());
    }();
    fs::create_directories(intents);
    write_text(intents / "planted.intent", intent);
    fresh_start();
    EXPECT_EQ(read_text(precious), "the person's own");
    EXPECT_EQ(read_text(root() / ".视频" / "kept.mp4"), "asset");
}
