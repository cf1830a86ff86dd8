// Every open of a path below the application's folders goes through the one owner (common/Confined). This test
// reads the sources and finds every raw file call outside the owner: system calls that take a path or a name
// (open, openat, mkdir, rename, unlink, chmod …), C and C++ streams, the file system library's writes, SQLite's
// opens, GLib's and GdkPixbuf's savers, and the path helpers of common/Files that open by name. Each must be named
// below with its count and the reason it may stay outside the owner (a path the person chose, a system path, a
// private folder of one run, a descriptor the owner opened). A new raw call fails here until it is named, so it is
// looked at once; a name whose count fell is stale and fails too.

#include "support/SourceCode.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Quill::Testing::code_only;

// The raw calls searched for; the first non-empty group names the call.
std::vector<std::regex> const& raw_calls()
{
    static std::vector<std::regex> const patterns {
        // System calls that take a path or a name, written with the global qualifier as everywhere here.
        std::regex(
            R"((?:^|[^\w:])::(open|open64|openat|creat|mkdir|mkdirat|mkdtemp|mkstemp|mkfifo|mknod|unlink|unlinkat|remove|rmdir|rename|renameat|renameat2|chmod|fchmodat|chown|lchown|truncate|symlink|symlinkat|link|linkat|utimensat|opendir)\s*\()"),
        std::regex(R"((?:^|[^\w:.>])(?:std::)?(fopen|freopen|tmpfile)\s*\(|\bstd::(rename)\s*\()"),
        std::regex(R"(\bstd::(ifstream|ofstream|fstream)\b)"),
        std::regex(
            R"(\b(?:fs|std::filesystem)::(rename|remove|remove_all|create_directories|create_directory|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|permissions|resize_file)\s*\()"),
        std::regex(R"(\b(sqlite3_open|sqlite3_open_v2|sqlite3_open16)\s*\()"),
        std::regex(
            R"(\b(gdk_pixbuf_save|gdk_pixbuf_savev|g_file_set_contents|g_mkdir_with_parents|g_mkdir|g_fopen|g_open|g_remove|g_rename|g_unlink|g_creat|g_key_file_save_to_file|g_file_replace_contents|g_file_replace|g_file_create)\s*\()"),
        // The path helpers of common/Files: they open by name, so a path below our folders must not reach them.
        std::regex(
            R"((?:^|[^\w:.>])(read_file_bytes|read_file_prefix|replace_file|create_new_file|open_new_file|remove_file_path|write_file_atomic|append_file_nofollow|create_private_dirs|ensure_private_dir|rename_no_replace)\s*\()"),
    };
    return patterns;
}

struct Allowed {
    char const* file;
    char const* call;
    int count;
    char const* reason;
};

// Why each raw call may stay outside the owner.
Allowed const ALLOWED[] = {
    // The owner's own building blocks and the helpers that are documented as taking paths the caller vouches for.
    { "src/common/Files.cpp", "open", 4,
        "the file helpers: reads that refuse non-regular files, the no-replace create, the folder of a path-based "
        "replace (callers pass paths the person chose), the path-based append" },
    { "src/common/Files.cpp", "openat", 1, "replace_file_at: the hidden temporary, exclusive, in a folder descriptor" },
    { "src/common/Files.cpp", "renameat", 2, "replace_file_at and the no-replace rename, relative to descriptors" },
    { "src/common/Files.cpp", "renameat2", 1, "the no-replace rename (RENAME_NOREPLACE)" },
    { "src/common/Files.cpp", "linkat", 1, "the no-replace rename's fallback where RENAME_NOREPLACE is missing" },
    { "src/common/Files.cpp", "unlinkat", 2, "removing a temporary this code created" },
    { "src/common/Files.cpp", "unlink", 1, "remove_file_path: a path the caller chose" },
    { "src/common/Files.cpp", "remove", 1, "create_new_file removing the partial file it created" },
    { "src/common/Files.cpp", "mkdir", 2, "create_private_dirs: the runtime and temporary folders (0700)" },
    { "src/common/Files.cpp", "chmod", 3, "create_private_dirs and ensure_private_dir on folders they made or own" },
    { "src/common/Spawn.cpp", "open", 3,
        "the null device for a child's standard streams, /proc/thread-self/children (system paths)" },
    // Descriptor walks below a folder the owner opened: sub-folders with O_NOFOLLOW, a regular temporary or stale
    // copy checked with fstatat(AT_SYMLINK_NOFOLLOW) and removed by name in its folder's descriptor (a link or file
    // swapped in meanwhile loses only its name in our folder; a folder is refused by unlinkat).
    { "src/common/TemporarySweep.cpp", "openat", 1, "the start-up sweep descending a folder of ours, O_NOFOLLOW" },
    { "src/common/TemporarySweep.cpp", "unlinkat", 1, "the start-up sweep removing an old temporary of ours" },
    { "src/docs/Mirror.cpp", "openat", 2,
        "the copies' reconciliation descending a folder of ours and reading a file in it, O_NOFOLLOW, non-blocking" },
    { "src/docs/Mirror.cpp", "unlinkat", 1, "the copies' reconciliation removing a stale copy of ours" },
    // The workflow's own confined walk: every component opened by descriptor with O_NOFOLLOW, the leaf opened
    // without waiting, non-regular and hard-linked files refused, with the workflow's own refusal texts.
    { "src/workflow/ConfinedFile.cpp", "openat", 5, "the workflow's walk, relative to descriptors, O_NOFOLLOW" },
    { "src/workflow/ConfinedFile.cpp", "mkdirat", 1, "the workflow's walk creating a folder in a descriptor" },
    { "src/workflow/ConfinedFile.cpp", "renameat", 1, "the workflow's replace, within one folder descriptor" },
    { "src/workflow/ConfinedFile.cpp", "renameat2", 1, "the workflow's no-replace claim of a numbered name" },
    { "src/workflow/ConfinedFile.cpp", "unlinkat", 1, "removing the workflow's own temporary" },
    // The stored sign-in: written relative to the data root's descriptor opened by the owner, the temporary created
    // exclusively with O_NOFOLLOW and private from its first byte.
    { "src/accounts/Session.cpp", "openat", 1, "the sign-in's private temporary, exclusive, in the owner's folder fd" },
    { "src/accounts/Session.cpp", "renameat", 1, "the sign-in's temporary renamed over, in the owner's folder fd" },
    { "src/accounts/Session.cpp", "unlinkat", 2, "a leftover temporary removed, in the owner's folder fd" },
    // The database: the owner checks the file and its side files, SQLite opens with SQLITE_OPEN_NOFOLLOW.
    { "src/storage/Database.cpp", "sqlite3_open_v2", 1,
        "after confined_database_path, with SQLITE_OPEN_NOFOLLOW (URIs and in-memory databases as given)" },
    { "src/storage/Migrations.cpp", "sqlite3_open_v2", 2,
        "a backup copy made or looked over, after confined_database_path, NOFOLLOW" },
    { "src/sync/SyncUnlock.cpp", "sqlite3_open_v2", 1, "the guest database, after confined_database_path, NOFOLLOW" },
    // Paths the person chose (the file manager, the editor, the assets outside the library, saving dialogs).
    { "src/workbench/files/FileOps.cpp", "mkdir", 1, "the workbench file manager: a folder the person names" },
    { "src/workbench/files/FileOps.cpp", "open", 1, "the workbench file manager: a new file the person names" },
    { "src/workbench/files/FileOps.cpp", "rename_no_replace", 5, "the workbench file manager: the person's moves" },
    { "src/workbench/files/FileSystem.cpp", "open", 2, "the workbench file manager copying the person's files" },
    { "src/workbench/files/FileSystem.cpp", "mkdir", 1, "the workbench file manager copying the person's folder" },
    { "src/workbench/files/FileSystem.cpp", "chmod", 1, "the workbench file manager keeping a copied file's mode" },
    { "src/workbench/files/FileSystem.cpp", "symlink", 1, "the workbench file manager copying the person's link" },
    { "src/workbench/files/FileSystem.cpp", "opendir", 1, "the workbench file manager listing the person's folder" },
    { "src/workbench/files/Listing.cpp", "opendir", 2, "the workbench file manager listing the person's folder" },
    { "src/workbench/files/TextFiles.cpp", "open", 1, "the editor reading the person's file without waiting" },
    { "src/workbench/files/TextFiles.cpp", "write_file_atomic", 1, "the editor saving the person's file" },
    { "src/workbench/thumb/Thumbnail.cpp", "open", 1, "a thumbnail's source: the person's picture, without waiting" },
    { "src/workbench/thumb/Thumbnail.cpp", "read_file_bytes", 1, "a thumbnail's source: the person's SVG" },
    { "src/agent/tools/FileTools.cpp", "open", 1, "the assistant reading a file the person allowed, without waiting" },
    { "src/office/Commands.cpp", "open", 1, "an office document the person opens, without waiting" },
    { "src/reading/Shelf.cpp", "open", 1, "the person's book being copied in, without waiting" },
    { "src/reading/Epub.cpp", "open", 1, "the person's book or its shelf copy, without waiting, regular files only" },
    { "src/reading/TextBook.cpp", "read_file_bytes", 1, "the person's book or its shelf copy (non-blocking read)" },
    { "src/image/Image.cpp", "read_file_bytes", 4, "a picture the caller names (non-blocking read)" },
    { "src/image/Image.cpp", "read_file_prefix", 1, "a picture's first bytes (non-blocking read)" },
    { "src/shot/Output.cpp", "replace_file", 1, "a screenshot saved where the person chose in the save dialog" },
    { "src/writing/Commands.cpp", "replace_file", 1, "a book exported where the person chose in the save dialog" },
    { "src/projects/Store.cpp", "create_directories", 1, "a project folder outside the documents root (the person's)" },
    { "src/projects/Store.cpp", "open", 1, "a Markdown file in a project folder outside the documents root" },
    { "src/projects/Store.cpp", "remove", 1, "removing that file's partial write" },
    { "src/projects/Store.cpp", "read_file_bytes", 1, "reading that file back (non-blocking, size-checked)" },
    { "src/assets/Store.cpp", "create_directories", 2, "an asset destination outside the library (the person's)" },
    { "src/assets/Store.cpp", "rename_no_replace", 3,
        "an asset moved outside the library, or an import given back beside the person's file (the person's folder)" },
    { "src/assets/Store.cpp", "unlink", 6,
        "the person's moved source, copies outside the library, a copied import's source once its row exists (at "
        "start-up only when the database's hash for the row is the source's and the library holds that content)" },
    { "src/assets/Store.cpp", "truncate", 4, "the copy-limit hook: set only by tests to cut a copy short" },
    { "src/assets/Store.cpp", "open", 2,
        "reading or hashing a source the person chose (without waiting, regular files only)" },
    { "src/assets/Scan.cpp", "open", 1, "listing a folder the person scans (read only)" },
    { "src/assets/Scan.cpp", "openat", 1, "descending that folder with O_NOFOLLOW (read only)" },
    { "src/assets/FileActions.cpp", "unlink", 1, "an asset file action on the person's file outside the library" },
    { "src/assets/Migrate.cpp", "opendir", 1, "the old asset folder the person moves from (read only)" },
    { "src/assets/Migrate.cpp", "rmdir", 2, "emptied folders of the old asset folder the person moves from" },
    { "src/assets/Migrate.cpp", "unlink", 1, "a file of the old asset folder moved out of it" },
    { "src/assets/Incoming.cpp", "read_file_prefix", 1, "sniffing a landed download's first bytes (non-blocking)" },
    // System paths.
    { "src/platform/Paths.cpp", "read_file_bytes", 1, "the XDG user-dirs file of the desktop (a system setting)" },
    { "src/lib/RunApp.cpp", "ifstream", 1, "/proc/self/cmdline" },
    { "src/metrics/DeviceMetrics.cpp", "open", 1, "/proc and /sys readings" },
    { "src/platform/DesktopWindows.cpp", "read_file_bytes", 1, "/proc/<pid>/comm" },
    { "src/launcher/Apps.cpp", "read_file_bytes", 1, "a desktop entry of the system's application folders" },
    { "src/platform/InstanceGuard.cpp", "open", 1, "the single-instance lock in the private runtime folder" },
    { "src/platform/InstanceGuard.cpp", "unlink", 2, "the single-instance socket's stale name (runtime folder)" },
    { "src/platform/InstanceGuard.cpp", "chmod", 1, "the single-instance socket made private (runtime folder)" },
    // A child's private folder: made for one run (mkdtemp or the private runtime folder, 0700).
    { "src/learn/asr/HelperMain.cpp", "open", 1,
        "the recognition helper's input in its run's private folder (without waiting, regular files only)" },
    { "src/learn/asr/Model.cpp", "mkdtemp", 1, "a private temporary folder (0700) for one recognition run" },
    { "src/learn/asr/Model.cpp", "create_private_dirs", 1, "the temporary folder's parent, private" },
    { "src/learn/media/AudioDownload.cpp", "open", 1, "the audio file, exclusive, in that run's private folder" },
    { "src/agent/data/Voice.cpp", "create_new_file", 1, "the upload, exclusive, in that run's private folder" },
    { "src/shot/CaptureFile.h", "ensure_private_dir", 1, "the capture tool's private folder in the runtime folder" },
    { "src/shot/Capture.cpp", "read_file_bytes", 1, "the capture tool's file in its private folder" },
    { "src/shot/RecordPick.cpp", "read_file_bytes", 2, "the capture tool's preview in its private folder" },
    { "src/shot/RecordPick.cpp", "read_file_prefix", 1, "the capture tool's preview in its private folder" },
    // Tools and test doubles.
    { "src/platform/tools/EmbedFiles.cpp", "ifstream", 2, "a build tool reading the files it embeds" },
    { "src/platform/tools/EmbedFiles.cpp", "ofstream", 1, "a build tool writing the generated source" },
    { "src/platform/ScreenCapture.cpp", "ofstream", 1, "the scripted capture tool of the tests writing its file" },
    { "src/platform/ScreenCapture.cpp", "remove", 1, "the scripted capture tool of the tests removing its file" },
    { "src/site_probe/SiteProbe.cpp", "create_directories", 1, "the site probe's report folder (a developer tool)" },
    { "src/site_probe/SiteProbe.cpp", "write_file_atomic", 1, "the site probe's report (a developer tool)" },
    { "src/site_probe/SiteProbe.cpp", "read_file_bytes", 1, "the site list the developer passes" },
};

TEST(RawFileCalls, EveryRawFileCallOutsideTheOwnerIsNamedWithItsReason)
{
    fs::path const source = QUILL_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(source / "src")) << source;
    // The owner itself, and the header declaring the path helpers.
    std::vector<std::string> const owners { "src/common/Confined.cpp", "src/common/Files.h" };
    std::map<std::pair<std::string, std::string>, int> found;
    for (auto const& entry : fs::recursive_directory_iterator(source / "src")) {
        auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".inc"))
            continue;
        auto relative = entry.path().lexically_relative(source).generic_string();
        if (std::find(owners.begin(), owners.end(), relative) != owners.end())
            continue;
        std::ifstream input(entry.path(), std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        auto code = code_only(text.str());
        for (auto const& pattern : raw_calls()) {
            // Files.cpp defines the path helpers: its own uses of them are their definitions.
            if (relative == "src/common/Files.cpp" && &pattern == &raw_calls().back())
                continue;
            for (std::sregex_iterator match(code.begin(), code.end(), pattern), end; match != end; ++match) {
                std::string call;
                for (std::size_t group = 1; group < match->size() && call.empty(); ++group)
                    call = (*match)[group].str();
                ++found[{ relative, call }];
            }
        }
    }
    std::map<std::pair<std::string, std::string>, int> allowed;
    for (auto const& entry : ALLOWED) {
        EXPECT_NE(std::string(entry.reason), "") << entry.file << " " << entry.call;
        allowed[{ entry.file, entry.call }] = entry.count;
    }
    for (auto const& [where, count] : found) {
        auto named = allowed.find(where);
        if (named == allowed.end()) {
            ADD_FAILURE() << where.first << ": " << count << " raw " << where.second
                          << "() outside the owner. A path below our folders goes through common/Confined; any other "
                             "(a path the person chose, a system path, a private folder) is named in ALLOWED with why.";
            continue;
        }
        EXPECT_EQ(count, named->second) << where.first << ": raw " << where.second
                                        << "() calls changed in number; name the new one, or lower the count";
    }
    for (auto const& [where, count] : allowed) {
        EXPECT_TRUE(found.contains(where))
            << where.first << ": no raw " << where.second << "() left; the entry is stale";
    }
}

// The reader of the sources sees code, not comments or texts.
TEST(RawFileCalls, CommentsAndTextsAreNotCode)
{
    auto code = code_only("a(); // ::open(x)\n/* ::unlink(y) */ s = \"::rename(z)\"; r = R\"x(::chmod())x\"; "
                          "n = 204'800; c = U'\"'; ::mkdir(p);");
    EXPECT_EQ(code.find("::open"), std::string::npos);
    EXPECT_EQ(code.find("::unlink"), std::string::npos);
    EXPECT_EQ(code.find("::rename"), std::string::npos);
    EXPECT_EQ(code.find("::chmod"), std::string::npos);
    EXPECT_NE(code.find("::mkdir(p)"), std::string::npos);
    EXPECT_NE(code.find("204'800"), std::string::npos);
}

} // namespace
