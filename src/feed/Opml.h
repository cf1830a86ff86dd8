#pragma once

#include "common/Result.h"
#include "common/Xml.h"
#include "feed/FeedParse.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::size_t MAX_OPML_FEEDS = 1000;
// Group names are stored cut to 40 characters; a group text is never longer than needed to decide those.
inline constexpr std::size_t OPML_GROUP_SURVIVING_CHARS = 41;

// One feed outline of a subscription list.
struct OpmlFeed {
    std::string url;
    std::string title;
    std::string group; // enclosing folder names, outermost first, joined with "/"; empty at top level; ends once
                       // it holds OPML_GROUP_SURVIVING_CHARS characters that are neither white space nor controls
};

struct OpmlFeedList {
    std::vector<OpmlFeed> feeds; // at most MAX_OPML_FEEDS, in document order
    std::size_t truncated { 0 }; // feed outlines beyond those, not looked at
    std::size_t unreadable { 0 }; // outlines with a feed address attribute that is malformed (say, unquoted)
};

// Reads an OPML subscription list (bytes as picked by the user; decoded like a feed without a charset label).
// Failures are messages for the user; a feed document or a web page is refused with one that says what it is.
Result<OpmlFeedList> read_opml(std::string_view bytes);

// The pieces read_opml is made of, public for their tests.
Result<void> opml_check_root(std::string_view lowercased_local_name);
std::optional<std::string> opml_attr(FeedAttributes const& attributes, std::string_view lowercased_name);
// Whether the outline pushed a folder name onto the group path.
bool opml_read_outline(std::span<XmlAttribute const> attributes, std::vector<std::string>& group_path,
    std::vector<OpmlFeed>& feeds, std::size_t& truncated, std::size_t& unreadable);

} // namespace Quill
