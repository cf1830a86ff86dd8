/*
 * Keeps feed subscriptions and their entries in SQLite and turns the stored rows into JSON. A
 * subscription is a connector row of kind 'rss' with a feed_state row beside it; an entry is an
 * item row of kind 'feed' with a feed_entry row that holds its guid_key. Parsed entries are cut to
 * a batch, looked up by connector and guid_key, and then inserted, updated or skipped. The
 * full-text index is maintained by hand, so code here that inserts, rewrites or deletes item rows
 * must also go through the item_fts_ helpers in the same transaction. The entry queries share one
 * column order and one row reader, and their results go on to the JSON builders at the end.
 */
#include "feed/FeedStore.h"

#include "common/ControlCharacter.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "common/Uuid.h"
#include "storage/ItemIndex.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>

namespace Quill {

namespace {

constexpr std::int64_t RECENT_DEFAULT = 20;
constexpr std::int64_t RECENT_MAX = 200;

// Joins with a bare comma and no escaping, so the stored text is "a,b" for the two categories a
// and b, and an empty list gives an empty string.
std::string join_categories(std::vector<std::string> const& categories)
{
    std::string joined;
    for (auto const& category : categories) {
        if (!joined.empty())
            joined += ',';
        joined += category;
    }
    return joined;
}

// What an entry stores in its item row.
struct EntryValues {
    std::string title;
    std::optional<std::string> author;
    std::string snippet;
    std::string body;
    std::optional<std::string> url;
    std::int64_t occurred_at { 0 };

    bool operator==(EntryValues const&) const = default;
};

// Builds the values that are both compared with the stored row and written to it, so the two steps
// cannot disagree about the snippet cut or the link filter. A link that feed_entry_link turns down
// is stored as no link, and the entry itself is still kept.
EntryValues entry_values(ParsedFeedEntry const& entry)
{
    return EntryValues {
        .title = entry.title,
        .author = entry.author,
        .snippet = std::string(first_scalars(entry.body_text, FEED_SNIPPET_CHARS)),
        .body = entry.body_text,
        .url = feed_entry_link(entry.link),
        .occurred_at = entry.published_ms,
    };
}

// NULL and '' compare equal for the optional columns, as the stored row cannot tell a missing author from an
// empty one in a way the reader would see.
bool same_values(EntryValues const& stored, EntryValues const& incoming)
{
    // If a missing author and an empty one counted as different here, an unchanged entry could be
    // rewritten and re-indexed on each fetch. Categories are not part of the comparison, so an
    // entry that differs only in them counts as skipped.
    return stored.title == incoming.title && stored.author.value_or("") == incoming.author.value_or("")
        && stored.snippet == incoming.snippet && stored.body == incoming.body
        && stored.url.value_or("") == incoming.url.value_or("") && stored.occurred_at == incoming.occurred_at;
}

struct StoredEntry {
    std::int64_t item_id { 0 };
    EntryValues values;
};

// The column numbers follow the lookup SELECT in store_feed_entries, and the two must change
// together. A NULL body reads as an empty string, so it compares equal to an incoming entry with
// no text. The strings are owned by the result, which lets the caller reset the statement and go
// on using them.
DbResult<StoredEntry> read_stored_entry(Statement& row)
{
    StoredEntry stored;
    stored.item_id = TRY(row.column_int64(0));
    stored.values.title = TRY(row.column_text(1));
    stored.values.author = TRY(row.column_optional_text(2));
    stored.values.snippet = TRY(row.column_text(3));
    stored.values.body = TRY(row.column_optional_text(4)).value_or("");
    stored.values.url = TRY(row.column_optional_text(5));
    stored.values.occurred_at = TRY(row.column_int64(6));
    return stored;
}

// Writes the item row first because feed_entry refers to it by id, and indexes last, when the row
// to be indexed exists. The uid contains the connector id as well as the guid_key, so two feeds
// that use the same guid do not collide. Must run inside the caller's transaction, since a failure
// halfway would otherwise leave an item without its feed_entry row.
DbResult<void> insert_entry(Connection const& connection, std::string_view connector_id, ParsedFeedEntry const& entry,
    EntryValues const& values, std::int64_t now)
{
    TRY(connection.execute(
        "INSERT INTO item (uid, connector_id, kind, title, from_addr, snippet, body_text, body_state, url,\n"
        "                  occurred_at, created_at, updated_at)\n"
        "VALUES (?1, ?2, 'feed', ?3, ?4, ?5, ?6, 'fetched', ?7, ?8, ?9, ?9)",
        fmt::format("feed:{}:{}", connector_id, entry.guid_key), connector_id, values.title, values.author,
        values.snippet, values.body, values.url, values.occurred_at, now));
    // Read straight after the item insert: a later insert on this connection can change the value.
    auto item_id = connection.last_insert_rowid();
    TRY(connection.execute("INSERT INTO feed_entry (item_id, connector_id, guid, guid_key, author, categories)\n"
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        item_id, connector_id, entry.guid, entry.guid_key, entry.author, join_categories(entry.categories)));
    return item_fts_index(connection, item_id);
}

// The UPDATE is passed as a callback because an external-content index entry has to be removed
// with the values it was written with, and the UPDATE overwrites those. Running it directly would
// leave old words in the index. The statement does not touch is_read or created_at, so an entry
// edited by its publisher stays read if it was read.
DbResult<void> update_entry(
    Connection const& connection, std::int64_t item_id, EntryValues const& values, std::int64_t now)
{
    return item_fts_rewrite(connection, item_id, [&]() -> DbResult<void> {
        TRY(connection.execute("UPDATE item SET title = ?2, from_addr = ?3, snippet = ?4, body_text = ?5,\n"
                               "       body_state = 'fetched', url = ?6, occurred_at = ?7, updated_at = ?8\n"
                               " WHERE id = ?1",
            item_id, values.title, values.author, values.snippet, values.body, values.url, values.occurred_at, now));
        return {};
    });
}

// The 50 newest of the batch, in the order they are stored.
std::vector<ParsedFeedEntry const*> newest_entries(std::span<ParsedFeedEntry const> entries)
{
    // Holds pointers into the caller's span, which must outlive the result; this avoids copying
    // whole bodies just to sort them.
    std::vector<ParsedFeedEntry const*> chosen;
    chosen.reserve(entries.size());
    for (auto const& entry : entries)
        chosen.push_back(&entry);
    // A stable sort keeps the feed's own order among equal times. Entries with no date carry 0, so
    // they come after those dated later than the epoch and are cut first: with 60 entries, the
    // last 10 in this order are dropped.
    std::stable_sort(chosen.begin(), chosen.end(),
        [](ParsedFeedEntry const* a, ParsedFeedEntry const* b) { return a->published_ms > b->published_ms; });
    if (chosen.size() > FEED_STORE_BATCH)
        chosen.resize(FEED_STORE_BATCH);
    return chosen;
}

// Reads by position, so the queries built on ENTRY_COLUMNS and the one in feed_entry_detail must
// keep this order. Column 5 is the snippet in the former and the full body in the latter.
DbResult<FeedEntryRow> read_entry_row(Statement& row)
{
    FeedEntryRow entry;
    entry.item_id = TRY(row.column_int64(0));
    entry.title = TRY(row.column_text(1));
    entry.link = TRY(row.column_optional_text(2));
    entry.author = TRY(row.column_optional_text(3));
    entry.published_ms = TRY(row.column_int64(4));
    entry.snippet = TRY(row.column_text(5));
    entry.is_read = TRY(row.column_int64(6)) != 0;
    return entry;
}

// Binds the arguments in order to ?1, ?2 and so on, whatever order the placeholders have in the
// SQL text. The first error ends the read and the rows collected so far are discarded.
template<typename... Args>
DbResult<std::vector<FeedEntryRow>> entry_rows(Connection const& connection, std::string_view sql, Args const&... args)
{
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind_all(args...));
    std::vector<FeedEntryRow> rows;
    while (TRY(statement.step()))
        rows.push_back(TRY(read_entry_row(statement)));
    return rows;
}

// A limit of 0 or -5 gives 20, 50 stays 50, and 1000 is capped at 200.
std::int64_t recent_limit(std::int64_t limit)
{
    return limit <= 0 ? RECENT_DEFAULT : std::min(limit, RECENT_MAX);
}

// Stops after the FROM clause so that a caller can add a JOIN or a WHERE; those must use the alias
// i for the item table.
constexpr std::string_view ENTRY_COLUMNS
    = "SELECT i.id, i.title, i.url, i.from_addr, i.occurred_at, i.snippet, i.is_read\n"
      "  FROM item i\n";
// The id breaks ties between entries with the same time, so that a LIMIT cuts at the same place on
// each call.
constexpr std::string_view NEWEST_FIRST = " ORDER BY i.occurred_at DESC, i.id DESC\n";

// Tries the trimmed title, then the host of the address, then the address itself, so the name is
// empty only if the address is too. The name can be replaced later, when feed_record_success
// receives a title from the feed.
std::string display_name_for(std::string_view address, std::string_view title)
{
    auto trimmed_title = trim_white_space(title);
    if (!trimmed_title.empty())
        return std::string(trimmed_title);
    if (auto url = Url::parse(address); url && url->has_host() && !url->host().empty())
        return url->host();
    return std::string(address);
}

} // namespace

// Lets through only http and https links with a non-empty host; a mailto link or a relative path
// gives nothing. The link is returned exactly as it came, not rebuilt from the parsed URL.
std::optional<std::string> feed_entry_link(std::optional<std::string> const& link)
{
    if (!link)
        return std::nullopt;
    auto url = Url::parse(*link);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_host() || url->host().empty())
        return std::nullopt;
    return link;
}

// Stores the batch in one transaction that commits after the last entry, so an error on one entry
// returns before anything is committed. The three counts add up to the entries chosen by
// newest_entries, not to the size of the span. If a guid_key occurs twice in a batch, the second
// entry finds the row just inserted and is compared with it instead of being inserted again.
DbResult<FeedStoreCounts> store_feed_entries(Connection const& connection, std::string_view connector_id,
    std::span<ParsedFeedEntry const> entries, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin(connection));
    FeedStoreCounts counts;
    auto lookup
        = TRY(connection.prepare("SELECT i.id, i.title, i.from_addr, i.snippet, i.body_text, i.url, i.occurred_at\n"
                                 "  FROM feed_entry f JOIN item i ON i.id = f.item_id\n"
                                 " WHERE f.connector_id = ?1 AND f.guid_key = ?2"));
    for (auto const* entry : newest_entries(entries)) {
        auto values = entry_values(*entry);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, which is
        // how the insert path leaves it.
        TRY(lookup.reset());
        TRY(lookup.bind_all(connector_id, entry->guid_key));
        if (!TRY(lookup.step())) {
            TRY(insert_entry(connection, connector_id, *entry, values, now));
            ++counts.inserted;
            continue;
        }
        auto stored = TRY(read_stored_entry(lookup));
        // The values are already copied out, so the read ends here, before update_entry changes
        // the row the statement stands on.
        TRY(lookup.reset());
        if (same_values(stored.values, values)) {
            ++counts.skipped;
            continue;
        }
        TRY(update_entry(connection, stored.item_id, values, now));
        ++counts.updated;
    }
    TRY(transaction.commit());
    return counts;
}

// Records a fetch that worked and clears the traces of earlier failures in both tables. The etag
// and last_modified are written as given, so passing none replaces the ones from the previous
// fetch.
DbResult<void> feed_record_success(Connection const& connection, std::string_view connector_id,
    std::optional<std::string> const& etag, std::optional<std::string> const& last_modified, std::uint16_t status,
    std::optional<std::string> const& feed_title, std::int64_t now)
{
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute("UPDATE feed_state SET etag = ?2, last_modified = ?3, last_attempt_at = ?4,\n"
                           "       last_success_at = ?4, last_http_status = ?5, consecutive_failures = 0,\n"
                           "       last_error = NULL, updated_at = ?4\n"
                           " WHERE connector_id = ?1",
        connector_id, etag, last_modified, now, static_cast<std::int64_t>(status)));
    TRY(connection.execute(
        "UPDATE connector SET last_sync_at = ?2, last_error = NULL WHERE id = ?1", connector_id, now));
    // A missing or blank title leaves the current display name alone; any other title replaces it,
    // including one given at subscription.
    if (feed_title) {
        auto title = trim_white_space(*feed_title);
        if (!title.empty())
            TRY(connection.execute("UPDATE connector SET display_name = ?2 WHERE id = ?1", connector_id, title));
    }
    TRY(transaction.commit());
    return {};
}

// Leaves last_success_at, etag and last_modified as they were, so the state of the last good fetch
// survives any number of failures. The failure count is raised inside the UPDATE, with no separate
// read. The connector's last_sync_at moves here too, so it marks the last attempt, not the last
// success.
DbResult<void> feed_record_failure(Connection const& connection, std::string_view connector_id,
    std::optional<std::uint16_t> status, std::string_view error, std::int64_t now)
{
    // With no status given, the column is set to NULL and does not keep the status of an earlier
    // attempt.
    std::optional<std::int64_t> stored_status;
    if (status)
        stored_status = *status;
    auto transaction = TRY(Transaction::begin(connection));
    TRY(connection.execute("UPDATE feed_state SET last_attempt_at = ?2, last_http_status = ?3,\n"
                           "       consecutive_failures = consecutive_failures + 1, last_error = ?4, updated_at = ?2\n"
                           " WHERE connector_id = ?1",
        connector_id, now, stored_status, error));
    TRY(connection.execute(
        "UPDATE connector SET last_error = ?2, last_sync_at = ?3 WHERE id = ?1", connector_id, error, now));
    TRY(transaction.commit());
    return {};
}

// Creates the connector and its feed_state row together and returns the new id. The address is
// stored trimmed but otherwise unchanged, and the duplicate check compares that exact text.
// Addresses that only feed_url_same would treat as equal therefore count as different here.
DbResult<std::string> subscribe_feed_url(Connection const& connection, std::string_view address, std::string_view title,
    std::optional<std::string_view> group, std::int64_t now)
{
    auto trimmed = trim_white_space(address);
    // The prefix test is case-sensitive and runs on the trimmed text, so blanks around the address
    // do no harm.
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return std::unexpected(Error::invalid(FEED_NEEDS_HTTP));
    auto id = "rss-" + uuid_v4();
    Json config = Json::object();
    config["url"] = trimmed;

    auto transaction = TRY(Transaction::begin(connection));
    // Checked under the write lock: two subscribers of one address cannot both find it free.
    auto existing = TRY(connection.query_optional(
        "SELECT id FROM connector WHERE kind = 'rss' AND json_extract(config_json, '$.url') = ?1",
        [](Statement& row) { return row.column_text(0); }, trimmed));
    if (existing)
        return std::unexpected(Error::message(FEED_ALREADY_SUBSCRIBED));
    // The connector goes in before feed_state, whose connector_id refers to it.
    TRY(connection.execute("INSERT INTO connector (id, kind, display_name, config_json, enabled, created_at)\n"
                           "VALUES (?1, 'rss', ?2, ?3, 1, ?4)",
        id, display_name_for(trimmed, title), json_compact(config), now));
    // Without a group the column keeps its default, ungrouped.
    if (group)
        TRY(connection.execute(
            "INSERT INTO feed_state (connector_id, group_name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id,
            normalize_feed_group(*group), now));
    else
        TRY(connection.execute(
            "INSERT INTO feed_state (connector_id, created_at, updated_at) VALUES (?1, ?2, ?2)", id, now));
    TRY(transaction.commit());
    return id;
}

DbResult<bool> remove_feed_subscription(Connection const& connection, std::string_view connector_id)
{
    auto transaction = TRY(Transaction::begin(connection));
    // The cascade from `connector` does not reach the external-content index: its rows go first, with the values
    // they were written with.
    TRY(item_fts_forget_connector(connection, connector_id));
    // The kind condition keeps this function from deleting a connector of another type.
    auto removed = TRY(connection.execute("DELETE FROM connector WHERE id = ?1 AND kind = 'rss'", connector_id));
    // Returns without a commit, so the index deletions made above are not committed either when no
    // 'rss' connector has this id.
    if (removed == 0)
        return false;
    TRY(transaction.commit());
    return true;
}

// Turns a typed group name into its stored form: single blanks between words, no control
// characters, at most FEED_GROUP_CHARS scalars. The limit counts code points, not bytes, so a
// multi-byte character is not cut in half. Input with nothing but blanks and controls gives an
// empty string.
std::string normalize_feed_group(std::string_view group)
{
    // Controls go from each white-space-separated piece, so a dropped control never leaves a double or edge blank.
    std::string joined;
    std::size_t count = 0;
    for (auto piece : split_white_space(group)) {
        std::string kept;
        for (std::size_t offset = 0; offset < piece.size();) {
            auto start = offset;
            auto code_point = next_scalar(piece, offset);
            if (is_control_character(code_point))
                continue;
            // Copies the original bytes of the scalar, from start to the offset that next_scalar
            // moved forward.
            kept.append(piece, start, offset - start);
        }
        // A piece made up only of controls must not add a separator, or two blanks would meet.
        if (kept.empty())
            continue;
        if (!joined.empty())
            kept.insert(0, " ");
        // Cannot wrap below zero, because the loop ends as soon as count reaches the limit. The
        // separating blank is part of kept and uses up room as well.
        auto room = FEED_GROUP_CHARS - count;
        auto taken = first_scalars(kept, room);
        joined += taken;
        count += scalar_count(taken);
        if (count >= FEED_GROUP_CHARS)
            break;
    }
    // The cut can fall right after a separator. With a limit of 5, "abcd efgh" is joined as "abcd"
    // plus one blank, and the trim removes that blank.
    return std::string(trim_white_space(joined));
}

// Returns each 'rss' connector, newest first, including those with no feed_state row or no
// entries. The left joins keep them, and COALESCE turns their missing group into an empty string
// and their missing counts into 0. SUM(is_read = 0) counts unread entries because the comparison
// yields 1 or 0.
DbResult<std::vector<FeedSubscriptionRow>> feed_subscription_rows(Connection const& connection)
{
    // One grouped pass over the feed items instead of two counting sub-queries per subscription.
    auto statement = TRY(connection.prepare(
        "SELECT c.id, c.display_name, COALESCE(json_extract(c.config_json, '$.url'), ''), c.enabled,\n"
        "       COALESCE(s.group_name, ''), c.last_sync_at, s.last_success_at,\n"
        "       COALESCE(s.consecutive_failures, 0), s.last_error, COALESCE(n.total, 0), COALESCE(n.unread, 0)\n"
        "  FROM connector c\n"
        "  LEFT JOIN feed_state s ON s.connector_id = c.id\n"
        "  LEFT JOIN (SELECT connector_id, COUNT(*) AS total, SUM(is_read = 0) AS unread\n"
        "               FROM item WHERE kind = 'feed' GROUP BY connector_id) n ON n.connector_id = c.id\n"
        " WHERE c.kind = 'rss'\n"
        " ORDER BY c.created_at DESC, c.rowid DESC"));
    std::vector<FeedSubscriptionRow> rows;
    while (TRY(statement.step())) {
        FeedSubscriptionRow row;
        row.id = TRY(statement.column_text(0));
        row.title = TRY(statement.column_text(1));
        // json_extract returns the type found in the JSON, so a url that is not a string, such as
        // a number, is read as empty text here.
        row.url = statement.column_type(2) == SQLITE_TEXT ? TRY(statement.column_text(2)) : std::string();
        row.enabled = TRY(statement.column_int64(3)) != 0;
        row.group = TRY(statement.column_text(4));
        row.last_sync_at = TRY(statement.column_optional_int64(5));
        row.last_success_at = TRY(statement.column_optional_int64(6));
        row.consecutive_failures = TRY(statement.column_int64(7));
        row.last_error = TRY(statement.column_optional_text(8));
        row.entry_count = TRY(statement.column_int64(9));
        row.unread_count = TRY(statement.column_int64(10));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Takes the rows by value so that the match can be moved out of them. The comparison is exact,
// unlike feed_url_same, so the address must have the form in which it was stored.
std::optional<FeedSubscriptionRow> feed_find_row_by_url(std::vector<FeedSubscriptionRow> rows, std::string_view address)
{
    for (auto& row : rows) {
        if (row.url == address)
            return std::move(row);
    }
    return std::nullopt;
}

// Makes a key for comparison only, not an address to fetch. The http, https and feed forms of one
// address give the same key. Lower-casing covers the path as well as the host, so two addresses
// that differ only in the case of their paths count as the same.
std::string feed_url_key(std::string_view address)
{
    auto text = without_trailing_slashes(trim_white_space(address));
    if (text.size() > 7 && text.starts_with("https://"))
        text.remove_prefix(8);
    else if (text.size() >= 7 && (text.starts_with("http://") || text.starts_with("feed://")))
        text.remove_prefix(7);
    return ascii_lower(text);
}

bool feed_url_same(std::string_view first, std::string_view second)
{
    return feed_url_key(first) == feed_url_key(second);
}

// A limit of 0 or less becomes -1, which SQLite reads as no limit. The recent-entry functions
// differ: there, such a limit means 20.
DbResult<std::vector<FeedEntryRow>> feed_entries_of(
    Connection const& connection, std::string_view connector_id, std::int64_t limit)
{
    return entry_rows(connection,
        fmt::format("{} WHERE i.connector_id = ?1 AND i.kind = 'feed'\n{} LIMIT ?2", ENTRY_COLUMNS, NEWEST_FIRST),
        connector_id, limit > 0 ? limit : std::int64_t { -1 });
}

// The join restricts the list to entries of 'rss' connectors. It does not look at the enabled
// flag, so entries of a disabled subscription are listed too.
DbResult<std::vector<FeedEntryRow>> feed_recent_entries(Connection const& connection, std::int64_t limit)
{
    return entry_rows(connection,
        fmt::format("{}  JOIN connector c ON c.id = i.connector_id\n"
                    " WHERE i.kind = 'feed' AND c.kind = 'rss'\n{} LIMIT ?1",
            ENTRY_COLUMNS, NEWEST_FIRST),
        recent_limit(limit));
}

// The limit is bound first, as ?1, although it stands last in the SQL. Without a connector_id, ?2
// is NULL and the condition on it holds for all rows, so one statement serves both one feed and
// all feeds.
DbResult<std::vector<FeedEntryRow>> feed_unread_recent_entries(
    Connection const& connection, std::int64_t limit, std::optional<std::string_view> connector_id)
{
    return entry_rows(connection,
        fmt::format("{}  JOIN connector c ON c.id = i.connector_id\n"
                    " WHERE i.kind = 'feed' AND c.kind = 'rss' AND i.is_read = 0\n"
                    "   AND (?2 IS NULL OR i.connector_id = ?2)\n{} LIMIT ?1",
            ENTRY_COLUMNS, NEWEST_FIRST),
        recent_limit(limit), connector_id);
}

// Selects the columns in the order read_entry_row expects, with the full body in the place of the
// snippet. COALESCE is needed because that column is read as plain text, not as optional text. An
// id that is unknown or belongs to another kind of item gives the FEED_ENTRY_MISSING error.
DbResult<FeedEntryDetail> feed_entry_detail(Connection const& connection, std::int64_t item_id)
{
    auto detail = TRY(connection.query_optional(
        "SELECT id, title, url, from_addr, occurred_at, COALESCE(body_text, ''), is_read\n"
        "  FROM item WHERE id = ?1 AND kind = 'feed'",
        [](Statement& row) -> DbResult<FeedEntryDetail> {
            auto entry = TRY(read_entry_row(row));
            // Filled by position, so the order must match the members of FeedEntryDetail;
            // entry.snippet holds the body text at this point.
            return FeedEntryDetail { entry.item_id, std::move(entry.title), std::move(entry.link),
                std::move(entry.author), entry.published_ms, std::move(entry.snippet), entry.is_read };
        },
        item_id));
    if (!detail)
        return std::unexpected(Error::message(FEED_ENTRY_MISSING));
    return std::move(*detail);
}

// Absent times and errors are written as null and not left out, so the object has the same keys
// for each subscription.
Json feed_subscription_json(FeedSubscriptionRow const& row)
{
    Json object = Json::object();
    object["id"] = row.id;
    object["title"] = row.title;
    object["url"] = row.url;
    object["enabled"] = row.enabled;
    object["group"] = row.group;
    object["lastSyncAt"] = row.last_sync_at ? Json(*row.last_sync_at) : Json();
    object["lastSuccessAt"] = row.last_success_at ? Json(*row.last_success_at) : Json();
    object["consecutiveFailures"] = row.consecutive_failures;
    object["lastError"] = row.last_error ? Json(*row.last_error) : Json();
    object["entryCount"] = row.entry_count;
    object["unreadCount"] = row.unread_count;
    return object;
}

namespace {

// A template because the row and the detail are separate types with the same member names. Only
// the text differs, so its key and value are passed in: "snippet" for lists, "bodyText" for a
// single entry.
template<typename Entry>
Json entry_object(Entry const& entry, char const* text_key, std::string const& text)
{
    Json object = Json::object();
    object["itemId"] = entry.item_id;
    object["title"] = entry.title;
    object["link"] = entry.link ? Json(*entry.link) : Json();
    object["author"] = entry.author ? Json(*entry.author) : Json();
    object["publishedMs"] = entry.published_ms;
    object[text_key] = text;
    object["isRead"] = entry.is_read;
    return object;
}

} // namespace

Json feed_entry_json(FeedEntryRow const& row)
{
    return entry_object(row, "snippet", row.snippet);
}

Json feed_entry_detail_json(FeedEntryDetail const& detail)
{
    return entry_object(detail, "bodyText", detail.body_text);
}

Json feed_subscriptions_json(std::span<FeedSubscriptionRow const> rows)
{
    // Starting from an explicit array makes an empty span come out as [] and not as null.
    Json list = Json::array();
    for (auto const& row : rows)
        list.push_back(feed_subscription_json(row));
    return list;
}

Json feed_entries_json(std::span<FeedEntryRow const> rows)
{
    Json list = Json::array();
    for (auto const& row : rows)
        list.push_back(feed_entry_json(row));
    return list;
}

} // namespace Quill
