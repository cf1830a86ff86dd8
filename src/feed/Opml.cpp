#include "feed/Opml.h"

#include "common/ControlCharacter.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// The folder names joined with "/". A group is stored cut to its first 40 characters after white space is collapsed
// and control characters dropped; once the text holds more characters that survive that than the cut keeps, the
// rest can no longer change the stored group. Ending there keeps a file of deeply nested folders from costing
// gigabytes (a copy of the whole path for each of up to 1000 feeds).
std::string join_group(std::vector<std::string> const& group_path)
{
    std::string group;
    std::size_t surviving = 0;
    for (auto const& name : group_path) {
        if (!group.empty())
            group += '/';
        std::size_t offset = 0;
        while (offset < name.size()) {
            std::size_t start = offset;
            char32_t c = next_scalar(name, offset);
            group.append(name, start, offset - start);
            if (!is_white_space(c) && !is_control_character(c) && ++surviving >= OPML_GROUP_SURVIVING_CHARS)
                return group;
        }
    }
    return group;
}

} // namespace

Result<void> opml_check_root(std::string_view lowercased_local_name)
{
    if (lowercased_local_name == "opml")
        return {};
    if (lowercased_local_name == "rss" || lowercased_local_name == "feed")
        return fail(
            "这是订阅源本身，不是订阅列表（OPML）。请用「添加」直接订阅这个地址，或在阅读器里导出 OPML 后再导入");
    if (lowercased_local_name == "html")
        return fail("这个文件是网页，不是 OPML 订阅列表");
    return fail(fmt::format("这不是 OPML 订阅列表：根元素是 <{}>，应为 <opml>", lowercased_local_name));
}

std::optional<std::string> opml_attr(FeedAttributes const& attributes, std::string_view lowercased_name)
{
    auto value = attributes.find(lowercased_name);
    if (!value)
        return std::nullopt;
    auto trimmed = trim_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

bool opml_read_outline(std::span<XmlAttribute const> attributes, std::vector<std::string>& group_path,
    std::vector<OpmlFeed>& feeds, std::size_t& truncated, std::size_t& unreadable)
{
    FeedAttributes map;
    bool malformed_address = false;
    for (auto const& attribute : attributes) {
        auto key = ascii_lower(xml_local_name(attribute.name));
        if (!attribute.well_formed) {
            malformed_address |= key == "xmlurl" && !trim_white_space(attribute.raw_value).empty();
            continue;
        }
        if (!attribute.repeated)
            map.set(key, xml_unescape_attribute_leniently(attribute.raw_value, key == "title" || key == "text"));
    }
    auto url = opml_attr(map, "xmlurl");
    if (!url && malformed_address) {
        // Not a folder: a feed the user subscribed to, whose address cannot be read. The import reports it.
        ++unreadable;
        return false;
    }
    if (!url) {
        auto name = opml_attr(map, "title");
        if (!name)
            name = opml_attr(map, "text");
        if (!name)
            return false;
        group_path.push_back(std::move(*name));
        return true;
    }
    if (feeds.size() >= MAX_OPML_FEEDS) {
        ++truncated;
        return false;
    }
    auto title = opml_attr(map, "title");
    if (!title)
        title = opml_attr(map, "text");
    feeds.push_back(OpmlFeed { std::move(*url), title.value_or(std::string()), join_group(group_path) });
    return false;
}

Result<OpmlFeedList> read_opml(std::string_view bytes)
{
    std::string storage;
    auto const text = decode_feed_text_view(bytes, std::nullopt, storage);
    XmlReader reader(text);
    OpmlFeedList list;
    std::vector<std::string> group_path;
    std::vector<bool> open_outlines;
    bool root_seen = false;
    while (true) {
        auto event = reader.next();
        if (!event)
            return fail(
                fmt::format("OPML 不是合法 XML（第 {} 字节附近）：{}", event.error().offset, event.error().message));
        switch (event->kind) {
        case XmlEventKind::StartElement:
        case XmlEventKind::EmptyElement: {
            auto name = ascii_lower(xml_local_name(event->name));
            if (!root_seen) {
                root_seen = true;
                TRY(opml_check_root(name));
            }
            if (name != "outline")
                break;
            bool pushed
                = opml_read_outline(reader.attributes(), group_path, list.feeds, list.truncated, list.unreadable);
            if (event->kind == XmlEventKind::StartElement)
                open_outlines.push_back(pushed);
            else if (pushed)
                group_path.pop_back(); // an empty folder holds nothing, so no later outline is inside it
            break;
        }
        case XmlEventKind::EndElement:
            if (ascii_lower(xml_local_name(event->name)) == "outline" && !open_outlines.empty()) {
                if (open_outlines.back())
                    group_path.pop_back();
                open_outlines.pop_back();
            }
            break;
        case XmlEventKind::EndOfInput:
            if (!root_seen)
                return fail("OPML 文件是空的");
            if (!open_outlines.empty())
                return fail(fmt::format(
                    "OPML 内容不完整：还有 {} 层 <outline> 没有闭合，文件可能被截断了", open_outlines.size()));
            return list;
        default:
            break;
        }
    }
}

} // namespace Quill
