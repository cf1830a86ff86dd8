#pragma once

#include "common/Error.h"
#include "common/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Quill {

inline constexpr std::size_t MAX_FEED_ENTRIES = 500;
inline constexpr std::size_t MAX_GUID_KEY_CHARS = 300;
inline constexpr std::string_view UNTITLED_ENTRY = "(无标题)";

struct ParsedFeedEntry {
    std::string guid;
    std::string guid_key;
    std::string title;
    std::string body_text;
    std::vector<std::string> categories;
    std::optional<std::string> link;
    std::optional<std::string> author;
    std::int64_t published_ms { 0 };
};

struct ParsedFeed {
    std::string title;
    std::optional<std::string> link;
    std::vector<ParsedFeedEntry> entries;
};

// Local attribute name → unescaped value; a repeated name keeps its last value.
class FeedAttributes {
public:
    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }
    void set(std::string_view name, std::string value);
    std::optional<std::string_view> find(std::string_view name) const;
    bool empty() const { return m_entries.empty(); }

private:
    std::optional<std::size_t> position_of(std::string_view name) const;

    std::vector<std::pair<std::string, std::string>> m_entries;
    std::unordered_map<std::string, std::size_t> m_index; // filled only once there are many entries
};

// Feed bytes to text: a byte-order mark, else the given charset label, else the XML declaration's encoding within
// the first 200 bytes, else UTF-8 when the bytes are valid UTF-8 and GB18030 when not. Never fails.
std::string decode_feed_text(std::string_view bytes, std::optional<std::string_view> charset = std::nullopt);
// The same text without a copy when the bytes need no conversion: a view of `bytes`, or of `storage` when they do.
std::string_view decode_feed_text_view(
    std::string_view bytes, std::optional<std::string_view> charset, std::string& storage);

// RSS 2.0 or Atom bytes to the feed's title, link and first 500 entries. Failures are general messages for the user.
ErrorOr<ParsedFeed> parse_feed(std::string_view bytes, std::optional<std::string_view> charset = std::nullopt);

// Milliseconds since the epoch for the date formats feeds use (RFC 2822, RFC 3339, a few ISO-like and Chinese
// forms taken as UTC); nothing when none matches or the instant is exactly the epoch.
std::optional<std::int64_t> parse_feed_date(std::string_view text);

// The pieces parse_feed is made of, public for their tests.
Result<void> check_feed_root(std::string_view local_name);
bool is_entry_element(std::span<std::string_view const> names);
std::optional<std::string> pick_feed_link(FeedAttributes const& attributes, std::string_view text);
std::string normalize_feed_text(std::string_view text);
std::string truncate_chars(std::string_view text, std::size_t max_chars);
std::string feed_guid_key(
    std::string_view guid, std::optional<std::string> const& link, std::string_view title, std::int64_t published_ms);

} // namespace Quill
