#pragma once

#include "common/Json.h"
#include "lib/CommandRegistry.h"
#include "net/HttpClientPair.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The open media search: one text looked up in three open collections at once, answered as one merged list.

struct AssetSource {
    std::string_view id;
    std::string_view label;
    std::vector<std::string_view> kinds;
};
// Iconify, Wikimedia Commons, Openverse: the order of asking, reporting and merging.
std::vector<AssetSource> const& asset_sources();

struct AssetSearchHit {
    std::string source_id;
    std::string source;
    std::string kind;
    std::string title;
    std::optional<std::string> thumb;
    std::string page_url;
    std::optional<std::string> file_url;
    std::optional<std::string> license;
    std::optional<std::string> author;
    std::optional<double> width;
    std::optional<double> height;
};
void to_json(Json& json, AssetSearchHit const& hit);

struct AssetSourceStatus {
    std::string source_id;
    std::string source;
    bool ok { false };
    std::int64_t hits { 0 };
    std::optional<std::string> note;
};
void to_json(Json& json, AssetSourceStatus const& status);

struct AssetSearchResult {
    std::vector<AssetSearchHit> hits;
    std::vector<AssetSourceStatus> sources;
};
void to_json(Json& json, AssetSearchResult const& result);

// The largest answer of one search source read (a page of hits is tens of kilobytes).
inline constexpr std::size_t ASSET_SEARCH_ANSWER_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t ASSET_SEARCH_MAX_HITS = 60;

// Where the collections are and how long the search waits: one process-wide record, so tests point it at loopback.
struct AssetSearchSettings {
    // Bases without a trailing "/". Defaults: the public hosts.
    std::string iconify_api { "https://api.iconify.design" };
    std::string iconify_browser { "https://icon-sets.iconify.design" };
    std::string commons_api { "https://commons.wikimedia.org" };
    std::string openverse_api { "https://api.openverse.org" };
    // Default: 3 s to connect, 8 s per request.
    std::chrono::milliseconds connect_timeout { 3'000 };
    std::chrono::milliseconds timeout { 8'000 };
    // Tests only: runs in a source's thread before it asks (to make one fail abnormally). Default: none.
    std::function<void(std::string_view source_id)> before_source;
};
AssetSearchSettings asset_search_settings();
void set_asset_search_settings(AssetSearchSettings settings);

// The search; never fails: a source's failure is its note.
AssetSearchResult search_open_assets(std::string_view query, std::optional<std::string> const& kind);
// One source's hits, or its failure text.
Result<std::vector<AssetSearchHit>> search_source(
    Net::HttpClientPair const& clients, AssetSource const& source, std::string_view query);

// The readers of one item of a collection's answer; none skips the item.
std::optional<AssetSearchHit> search_iconify(std::string_view name, Json const& collections);
std::optional<AssetSearchHit> search_commons(Json const& page);
std::optional<AssetSearchHit> search_openverse(Json const& result);
// Every page of a Commons answer, sorted by page address.
std::vector<AssetSearchHit> commons_pages_to_hits(Json const& body);
// Reads each source's answer as its rule says; a body of another shape gives no hits.
std::vector<AssetSearchHit> read_source_answer(std::string_view source_id, Json const& body);

// Tags dropped, six entities decoded, white space trimmed: Commons metadata as plain text.
std::string decode_html_entities(std::string_view text);

// Round robin over the sources' lists, duplicates of a page address dropped, cut at 60.
std::vector<AssetSearchHit> merge_search_hits(std::vector<std::vector<AssetSearchHit>> const& lists);

// `asset_search`.
void register_open_search_commands(CommandRegistry& registry);

} // namespace Quill
