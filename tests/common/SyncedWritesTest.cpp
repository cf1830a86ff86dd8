// Every write to a table the cloud sync carries holds the pending-push marker from before its commit until its flag
// is up (SyncWriteScope, or a command's `marks_sync_dirty`), so that a crash at any instant after the commit still
// pushes the change. This check reads the sources: the statements that write those tables live only in the stores
// named below, and every call of a store's writer outside its store is in a file that holds the marker or is named
// with the reason it needs none. A new writer or a new caller fails here until it is looked at once; a name whose
// count fell is stale and fails too.

#include "support/SourceCode.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Quill::Testing::code_only;

// The tables of the synced document (and the configuration rows it carries).
constexpr char const* SYNCED_TABLES = "note|plan|document|project|pref|ledger_entry|daily_ledger_entry|finance_entry|"
                                      "book|book_chapter|quote|reading_progress|learn_topic|learn_material|learn_note|"
                                      "mail_digest|mail_deleted|ai_provider|ai_deleted|connector";

// The files whose statements write a synced table, and who answers for the marker.
std::map<std::string, char const*> const STORES {
    { "src/workbench/NoteStore.cpp", "the note store; its callers hold the marker" },
    { "src/workbench/PlanStore.cpp", "the plan store; its callers hold the marker" },
    { "src/docs/Store.cpp", "the document store; its callers hold the marker" },
    { "src/docs/Trash.cpp", "the document trash; each writer opens its own scope" },
    { "src/projects/Commands.cpp", "the project store; its commands say marks_sync_dirty" },
    { "src/storage/Pref.cpp", "the preference rows; only the keys that travel hold the marker (pref_set)" },
    { "src/ledger/ProjectLedger.cpp", "the project ledger; its commands say marks_sync_dirty" },
    { "src/ledger/DailyStore.cpp", "the daily ledger; its commands say marks_sync_dirty" },
    { "src/reading/BookStore.cpp", "the shelf; the reading commands open their scopes" },
    { "src/reading/QuoteStore.cpp", "the quotes; the reading commands open their scopes" },
    { "src/reading/Commands.cpp", "a re-split's moved place, inside the chapters command's scope" },
    { "src/learn/TopicStore.cpp", "learning topics: their writes leave the flag alone by design" },
    { "src/learn/MaterialStore.cpp", "learning materials: their writes leave the flag alone by design" },
    { "src/learn/NoteStore.cpp", "learning notes: their writes leave the flag alone by design" },
    { "src/mail/Digest.cpp", "the newest digest: its writes leave the flag alone by design" },
    { "src/mail/Account.cpp", "mail accounts and their tombstones; the mail commands say marks_sync_dirty" },
    { "src/mail/gmail/GmailSignIn.cpp", "a Gmail account; gmail_authorize says marks_sync_dirty" },
    { "src/feed/FeedStore.cpp",
        "subscriptions; the feed commands say marks_sync_dirty, a fetch's own bookkeeping "
        "leaves the flag alone" },
    { "src/ai/Provider.cpp", "AI providers and their tombstones; the AI commands say marks_sync_dirty" },
    { "src/storage/MigrationScripts.cpp", "the schema's migrations, before any push" },
    { "src/storage/DemoPurge.cpp", "the sample rows removed at start-up, before any push" },
    { "src/projects/ZoneMigration.cpp", "document folders renamed at start-up, a local value" },
    { "src/assets/Migrate.cpp", "project folders, a local value, at start-up" },
};

// The writers of the synced stores. A call outside its store must be in a file that holds the marker.
char const* const WRITERS[] = { "save_note", "set_note_pinned", "delete_note", "save_plan", "set_plan_progress",
    "set_plan_project", "delete_plan", "insert_document", "set_document_project", "trash_document", "restore_document",
    "purge_document", "create_project", "save_project", "set_project_status", "ledger_save_entry",
    "ledger_remove_entry", "daily_save_entry", "daily_remove_entry", "insert_book_with_chapters",
    "replace_book_chapters", "store_parsed_chapters", "relocate_book", "update_book_paths", "update_book_title",
    "update_book_title_and_path", "update_parsed_title_and_author", "soft_delete_book", "save_reading_position",
    "insert_quote", "update_quote", "delete_quote", "ai_provider_upsert", "ai_provider_set_key",
    "ai_provider_set_active", "ai_provider_remove_row", "ai_provider_set_has_key", "mail_account_upsert",
    "mail_account_remove", "pref_set_value" };

struct Exempt {
    char const* file;
    char const* call;
    int count;
    char const* reason;
};

// Calls in files that hold no marker, and why they need none.
Exempt const EXEMPT[] = {
    { "src/workbench/clip/ClipHistory.cpp", "pref_set_value", 1, "a key that does not travel" },
    { "src/metrics/Weather.cpp", "pref_set_value", 2, "the city and the weather cache: keys that do not travel" },
    { "src/agent/web/FuelTool.cpp", "pref_set_value", 2, "the fuel tool's city and history: keys that do not travel" },
    { "src/agent/TurnCommands.cpp", "pref_set_value", 1, "agent.max_rounds: a key that does not travel" },
};

std::string read_text(fs::path const& path)
{
    std::ifstream input(path, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

template<typename Visit>
void each_source(Visit const& visit)
{
    fs::path const source = QUILL_SOURCE_DIR;
    for (auto const& entry : fs::recursive_directory_iterator(source / "src")) {
        auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        auto relative = entry.path().lexically_relative(source).generic_string();
        // The sync's own merge writes what it pulled: nothing there is a change of this device's.
        if (relative.starts_with("src/sync/"))
            continue;
        visit(relative, read_text(entry.path()));
    }
}

} // namespace

TEST(SyncedWrites, EveryStatementWritingASyncedTableLivesInANamedStore)
{
    ASSERT_TRUE(fs::is_directory(fs::path(QUILL_SOURCE_DIR) / "src"));
    std::regex const statement(
        std::string(R"((?:INSERT(?:\s+OR\s+\w+)?\s+INTO|UPDATE|DELETE\s+FROM|REPLACE\s+INTO)\s+"?()") + SYNCED_TABLES
        + R"()\b)");
    std::set<std::string> found;
    each_source([&](std::string const& relative, std::string const& text) {
        if (std::regex_search(text, statement))
            found.insert(relative);
    });
    for (auto const& file : found) {
        EXPECT_TRUE(STORES.contains(file))
            << file << " writes a table the cloud sync carries: hold the pending-push marker (SyncWriteScope or "
            << "marks_sync_dirty) where it is written, and name the file in STORES with who holds it";
    }
    for (auto const& [file, reason] : STORES) {
        EXPECT_NE(std::string(reason), "");
        EXPECT_TRUE(found.contains(file)) << file << " writes no synced table any more; the entry is stale";
    }
}

TEST(SyncedWrites, EveryCallOfASyncedStoresWriterHoldsTheMarker)
{
    std::map<std::pair<std::string, std::string>, int> unmarked;
    each_source([&](std::string const& relative, std::string const& text) {
        // A store's own calls are its callers' business; headers declare.
        if (STORES.contains(relative) && !relative.ends_with("Commands.cpp"))
            return;
        if (relative.ends_with(".h"))
            return;
        auto code = code_only(text);
        bool holds_marker = code.find("SyncWriteScope") != std::string::npos
            || std::regex_search(code, std::regex(R"(\.marks_sync_dirty\s*=\s*(true|is_synced_pref_key))"));
        if (holds_marker)
            return;
        for (auto const* writer : WRITERS) {
            std::regex const call(std::string(R"((?:^|[^\w.>:]))") + writer + R"(\s*\()");
            auto count = std::distance(std::sregex_iterator(code.begin(), code.end(), call), std::sregex_iterator());
            if (count > 0)
                unmarked[{ relative, writer }] = static_cast<int>(count);
        }
    });
    std::map<std::pair<std::string, std::string>, int> exempt;
    for (auto const& entry : EXEMPT) {
        EXPECT_NE(std::string(entry.reason), "");
        exempt[{ entry.file, entry.call }] = entry.count;
    }
    for (auto const& [where, count] : unmarked) {
        auto named = exempt.find(where);
        if (named == exempt.end()) {
            ADD_FAILURE() << where.first << ": " << count << " call(s) of " << where.second
                          << "() with no pending-push marker: open a SyncWriteScope before the write and call "
                             "mark_sync_dirty() after it (or run it through a command with marks_sync_dirty), or name "
                             "it in EXEMPT with why the change need not reach the cloud";
            continue;
        }
        EXPECT_EQ(count, named->second) << where.first << ": calls of " << where.second << "() changed in number";
    }
    for (auto const& [where, count] : exempt)
        EXPECT_TRUE(unmarked.contains(where)) << where.first << ": " << where.second << "() entry is stale";
}
