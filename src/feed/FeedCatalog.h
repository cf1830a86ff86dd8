#pragma once

// The built-in catalogue of well-known feeds, for users who do not know a feed address. It is part of the program:
// not stored, not editable, and unaware of the user's subscriptions.

#include "common/Json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

struct FeedCatalogEntry {
    std::string_view id;
    std::string_view name;
    std::string_view url; // the feed address
    std::string_view site; // the home page, or the section of the site the feed belongs to
    std::string_view category;
    std::string_view note; // ends in "（英文）" for an English-language feed
};

inline constexpr std::size_t FEED_CATALOG_SIZE = 48;
extern std::array<FeedCatalogEntry, FEED_CATALOG_SIZE> const FEED_CATALOG;
inline constexpr std::array<std::string_view, 7> FEED_CATALOG_CATEGORIES
    = { "科技", "开发", "AI", "科研", "商业", "产品", "体育" };

// Every row, grouped by category in the fixed order (rows of one category keep their table order).
std::vector<FeedCatalogEntry> feed_catalog();
Json feed_catalog_json(std::vector<FeedCatalogEntry> const& rows);

// The host an address is matched by: no scheme, user part, port, path, query or fragment, lower case, without
// leading "www." prefixes; nothing when it has no dot.
std::optional<std::string> feed_site_host(std::string_view address);

// The rows whose feed lies on the address's host, on a subdomain of it, or on a host of which it is a subdomain,
// in table order.
std::vector<FeedCatalogEntry> feed_catalog_matches(std::string_view address);

} // namespace Quill
