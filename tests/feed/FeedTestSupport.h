/*
 * Lets a test subscribe to an address, store entries under the returned id and search the index
 * for the outcome. The fixture's helpers each take a connection from raw() and unwrap the results
 * for the test: a failed call is reported with its error text, and the test goes on with an empty
 * value.
 */
#pragma once

// The ground of the feed store and command tests: the feed commands over a migrated database, and helpers that
// build entries and inspect the full-text index.

#include "feed/Commands.h"
#include "feed/FeedParse.h"
#include "feed/FeedStore.h"
#include "storage/ItemIndex.h"
#include "support/CommandFixture.h"

#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

// A file of tests/feed/samples.
inline std::string sample(std::string_view name)
{
    return read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/feed/samples" / name);
}

// The key is set directly as "g:" plus the given key, not worked out by feed_guid_key, so a test
// knows the uid ending in advance.
inline ParsedFeedEntry feed_entry(std::string key, std::string title, std::int64_t published_ms,
    std::optional<std::string> link = std::nullopt, std::string body = "body text")
{
    ParsedFeedEntry entry;
    entry.guid = key;
    entry.guid_key = "g:" + key;
    entry.title = std::move(title);
    entry.body_text = std::move(body);
    entry.link = std::move(link);
    entry.published_ms = published_ms;
    return entry;
}

class FeedFixture : public CommandFixture {
protected:
    FeedFixture()
        : CommandFixture({ register_feed_commands })
    {
    }

    std::string subscribe(std::string const& url, std::string const& title = "", std::string const& group = "")
    {
        auto connection = raw();
        auto id = subscribe_feed_url(connection, url, title, group, 1000);
        EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
        return id ? *id : std::string();
    }

    FeedStoreCounts store(std::string const& id, std::vector<ParsedFeedEntry> const& entries, std::int64_t now = 5000)
    {
        auto connection = raw();
        auto counts = store_feed_entries(connection, id, entries, now);
        EXPECT_TRUE(counts) << (counts ? "" : counts.error().to_string());
        return counts ? *counts : FeedStoreCounts {};
    }

    // FTS5's own consistency check of the external-content index against `item`.
    void expect_index_intact()
    {
        // This insert is a command to FTS5 and adds no row; it returns an error when the check
        // fails.
        auto checked = raw().execute_batch("INSERT INTO item_fts(item_fts) VALUES('integrity-check')");
        EXPECT_TRUE(checked) << (checked ? "" : checked.error().to_string());
    }

    std::int64_t index_hits(std::string const& phrase)
    {
        // The double quotes make FTS5 read the text as one phrase, not as query syntax, so the
        // phrase must contain no quotes itself.
        return scalar(fmt::format("SELECT count(*) FROM item_fts WHERE item_fts MATCH '\"{}\"'", phrase));
    }

    std::int64_t add_mail_item()
    {
        auto connection = raw();
        EXPECT_TRUE(connection.execute("INSERT OR IGNORE INTO connector (id, kind, display_name, created_at)\n"
                                       "VALUES ('imap-1', 'imap', 'Mail', 1)"));
        EXPECT_TRUE(connection.execute(
            "INSERT INTO item (uid, connector_id, kind, title, snippet, body_text, body_state, occurred_at,\n"
            "                  created_at, updated_at)\n"
            "VALUES ('mail:1', 'imap-1', 'mail', 'Invoice', 'Invoice', 'Invoice body', 'fetched', 1, 1, 1)"));
        // Read before the index is written, as a later insert on this connection could change the
        // value.
        auto id = connection.last_insert_rowid();
        EXPECT_TRUE(item_fts_index(connection, id));
        return id;
    }
};

} // namespace Quill::Testing
