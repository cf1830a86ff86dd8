#include "reading/Epub.h"

#include "common/BuildBudget.h"

#include "common/Error.h"
#include "common/Files.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Xml.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <span>
#include <sys/stat.h>
#include <unordered_map>

namespace Quill {

namespace {

enum class PartFailure {
    Missing,
    Unreadable,
    OverLimit,
};

struct PartError {
    PartFailure kind;
    std::string text;
};

std::expected<std::string, PartError> read_part(ZipReader& archive, std::string_view name)
{
    auto entry = archive.entry(name);
    if (!entry)
        return std::unexpected(PartError { PartFailure::Missing, entry.error() });
    auto bytes = archive.read(*entry);
    if (!bytes) {
        auto kind = archive.limit_reached() ? PartFailure::OverLimit : PartFailure::Unreadable;
        return std::unexpected(PartError { kind, bytes.error() });
    }
    return decode_book_bytes(*bytes);
}

std::string part_error_string(std::string_view name, PartError const& error)
{
    if (error.kind == PartFailure::Missing)
        return ui_error_string("reading.missing_part", { name, error.text },
            fmt::format("这个 EPUB 里找不到 {}（{}）。", name, error.text));
    return ui_error_string(
        "reading.read_failed", { name, error.text }, fmt::format("读取 {} 失败（{}）。", name, error.text));
}

char ascii_lower_char(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Scripts and styles carry no reading text.
std::string remove_scripts_and_styles(std::string_view text)
{
    constexpr auto none = std::string_view::npos;
    std::string kept;
    std::size_t at = 0;
    // The next "<script" and "<style" at or after `at`; each is searched again only once it has been passed, so a
    // page of many small blocks still costs one walk.
    std::size_t script = find_ignoring_ascii_case(text, "<script");
    std::size_t style = find_ignoring_ascii_case(text, "<style");
    std::size_t comment = text.find("<!--");
    while (true) {
        if (script != none && script < at)
            script = find_ignoring_ascii_case(text, "<script", at);
        if (style != none && style < at)
            style = find_ignoring_ascii_case(text, "<style", at);
        if (comment != none && comment < at)
            comment = text.find("<!--", at);
        auto tag = std::min({ script, style, comment });
        if (tag == none) {
            kept.append(text.substr(at));
            return kept;
        }
        if (tag == comment) {
            // A commented-out script or style is no script: the comment is kept whole for strip_tags to drop.
            auto end = html_comment_end(text, comment);
            kept.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        kept.append(text.substr(at, tag - at));
        auto tag_end = text.find('>', tag);
        if (tag_end == none)
            return kept;
        std::string_view closing = tag == script ? "</script>" : "</style>";
        auto close = find_ignoring_ascii_case(text, closing, tag_end + 1);
        if (close == none)
            return kept;
        at = close + closing.size();
    }
}

bool is_block_tag(std::string_view buffer)
{
    auto start = buffer.find_first_not_of('/');
    if (start == std::string_view::npos)
        return false;
    buffer.remove_prefix(start);
    std::size_t end = 0;
    while (end < buffer.size()) {
        std::size_t next = end;
        if (is_white_space(next_scalar(buffer, next)))
            break;
        end = next;
    }
    auto name = without_trailing_slashes(buffer.substr(0, end));
    static constexpr std::array<std::string_view, 14> blocks { "p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li",
        "tr", "br", "section", "article", "blockquote" };
    auto lower = ascii_lower(name);
    for (auto block : blocks) {
        if (lower == block)
            return true;
    }
    return false;
}

std::string strip_tags(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::string tag;
    bool in_tag = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (!in_tag) {
            // Outside a tag everything up to the next "<" is text, a stray ">" included.
            auto open = text.find('<', at);
            out.append(text.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
            if (open == std::string_view::npos)
                break;
            if (text.substr(open).starts_with("<!--")) {
                // A comment ends only at "-->", whatever markup it holds.
                at = html_comment_end(text, open);
                continue;
            }
            in_tag = true;
            tag.clear();
            at = open + 1;
            continue;
        }
        auto stop = text.find_first_of("<>", at);
        if (stop == std::string_view::npos)
            break; // a tag still open at the end is dropped
        if (text[stop] == '<') {
            tag.clear();
        } else {
            tag.append(text.substr(at, stop - at));
            in_tag = false;
            if (is_block_tag(tag))
                out.push_back('\n');
        }
        at = stop + 1;
    }
    return out;
}

struct ManifestItem {
    std::string href;
    std::optional<std::string> media_type;
};

// Spine items are read as pages only when they are (X)HTML; an item without a media type is given the benefit of
// the doubt. SVG pages are read for their text elements alone (`epub_svg_to_text`); images and other resources in
// the reading order are passed over like image-only pages: read as markup they would fill a chapter with
// replacement characters.
bool is_page_media_type(std::optional<std::string> const& media_type)
{
    if (!media_type)
        return true;
    auto type = ascii_lower(trim_white_space(std::string_view(*media_type).substr(0, media_type->find(';'))));
    return type == "application/xhtml+xml" || type == "text/html" || type == "text/x-oeb1-document";
}

bool is_svg_media_type(std::optional<std::string> const& media_type)
{
    if (!media_type)
        return false;
    return ascii_lower(trim_white_space(std::string_view(*media_type).substr(0, media_type->find(';'))))
        == "image/svg+xml";
}

// The archive entry a path names once its "." and ".." segments are applied; nothing when ".." would climb above
// the archive's root. A path without such segments is returned as written.
std::optional<std::string> resolve_entry_name(std::string_view path)
{
    std::vector<std::string_view> segments;
    bool dotted = false;
    std::size_t start = 0;
    while (true) {
        auto end = path.find('/', start);
        auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == "." || segment == "..") {
            dotted = true;
            if (segment == "..") {
                if (segments.empty())
                    return std::nullopt;
                segments.pop_back();
            }
        } else {
            segments.push_back(segment);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (!dotted)
        return std::string(path);
    std::string name;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            name.push_back('/');
        name.append(segments[i]);
    }
    return name;
}

struct ElementName {
    std::string_view local; // without any namespace prefix
    std::size_t end; // where the name ends
};

// The name of the element whose tag opens at `open` ("<"): it runs to white space, "/" or ">", and a namespace
// prefix before its last ":" is not part of the local name, so "<opf:item" and "<item" are both items while
// "<itemref" is not. Nothing when the text ends inside the name, or when another "<" comes first: that one opens
// the next tag, so the search never walks past it and a page of "<a<a<a…" costs one walk, not one per "<".
std::optional<ElementName> element_name_at(std::string_view text, std::size_t open)
{
    // Names are short: a plain walk, where a set search would look each byte up in the set.
    auto end = open + 1;
    while (end < text.size()) {
        char c = text[end];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '<')
            break;
        ++end;
    }
    if (end == text.size() || text[end] == '<')
        return std::nullopt;
    auto qualified = text.substr(open + 1, end - open - 1);
    auto colon = qualified.rfind(':');
    return ElementName { colon == std::string_view::npos ? qualified : qualified.substr(colon + 1), end };
}

std::optional<char32_t> numeric_reference(std::string_view name)
{
    if (!name.starts_with('#'))
        return std::nullopt;
    return parse_numeric_character_reference(name.substr(1));
}

} // namespace

std::string epub_decode_entities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char c = text[at++];
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        // Byte by byte is enough: every name we replace is ASCII and anything else is copied as written.
        std::size_t const name_start = at;
        bool ended_by_semicolon = false;
        while (at < text.size()) {
            if (text[at] == ';') {
                ended_by_semicolon = true;
                break;
            }
            if (at - name_start > 10)
                break;
            ++at;
        }
        std::string_view name = text.substr(name_start, at - name_start);
        if (ended_by_semicolon)
            ++at;
        // Named references are HTML's fixed table (EPUB 2 pages declare it through their XHTML document type);
        // nothing a document declares itself is ever resolved.
        bool replaced = false;
        if (auto characters = html_named_reference(name)) {
            out.append(*characters);
            replaced = true;
        }
        if (!replaced) {
            if (auto code_point = numeric_reference(name)) {
                append_utf8(out, *code_point);
                replaced = true;
            }
        }
        if (!replaced) {
            out.push_back('&');
            out.append(name);
            if (ended_by_semicolon)
                out.push_back(';');
        }
    }
    return out;
}

std::string epub_html_to_text(std::string_view html)
{
    std::string text = epub_decode_entities(strip_tags(remove_scripts_and_styles(epub_page_body(html))));
    // No-break spaces become plain ones where the text lies: two bytes become one, so writing never passes reading.
    std::size_t write = 0;
    for (std::size_t read = 0; read < text.size();) {
        if (std::string_view(text).substr(read).starts_with("\u00A0")) {
            text[write++] = ' ';
            read += 2;
        } else {
            text[write++] = text[read++];
        }
    }
    text.resize(write);
    std::string_view spaced = text;
    std::string out;
    std::string_view previous;
    bool first = true;
    for (auto line : book_text_lines(spaced)) {
        auto trimmed = trim_white_space(line);
        if (trimmed.empty() || (!first && trimmed == previous))
            continue;
        if (!first)
            out.append("\n\n");
        out.append(trimmed);
        previous = trimmed;
        first = false;
    }
    return out;
}

std::string epub_svg_to_text(std::string_view svg)
{
    XmlReader reader(svg);
    std::string out;
    std::string line;
    std::size_t inside_text = 0;
    std::size_t inside_hidden = 0;
    auto end_line = [&] {
        // White space collapses to one space, as the page shows it.
        std::string collapsed;
        bool space = false;
        for (char c : line) {
            bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (blank) {
                space = !collapsed.empty();
                continue;
            }
            if (space)
                collapsed.push_back(' ');
            space = false;
            collapsed.push_back(c);
        }
        line.clear();
        if (collapsed.empty())
            return;
        if (!out.empty())
            out.append("\n\n");
        out.append(collapsed);
    };
    for (;;) {
        auto event = reader.next();
        if (!event || event->kind == XmlEventKind::EndOfInput)
            break;
        auto const name = xml_local_name(event->name);
        switch (event->kind) {
        case XmlEventKind::StartElement:
            if (name == "text") {
                if (inside_text++ == 0)
                    end_line();
            } else if (inside_text > 0 && (name == "title" || name == "desc" || name == "metadata")) {
                ++inside_hidden;
            } else if (inside_text > 0 && name == "tspan") {
                // A piece placed by its own y or dy begins a new line.
                for (auto const& attribute : reader.attributes()) {
                    if (attribute.name == "y" || attribute.name == "dy") {
                        end_line();
                        break;
                    }
                }
            }
            break;
        case XmlEventKind::EndElement:
            if (name == "text" && inside_text > 0) {
                if (--inside_text == 0)
                    end_line();
            } else if (inside_hidden > 0 && (name == "title" || name == "desc" || name == "metadata")) {
                --inside_hidden;
            }
            break;
        case XmlEventKind::Text:
        case XmlEventKind::CData:
            if (inside_text > 0 && inside_hidden == 0)
                line.append(event->text);
            break;
        case XmlEventKind::EntityRef:
            if (inside_text > 0 && inside_hidden == 0)
                append_xml_entity(line, event->name);
            break;
        default:
            break;
        }
    }
    end_line();
    return out;
}

std::optional<std::string> epub_heading_title(std::string_view html)
{
    for (std::string_view level : { "h1", "h2", "h3" }) {
        auto const tag = fmt::format("<{}", level);
        auto open = find_ignoring_ascii_case(html, tag);
        // A heading inside a comment is none: look again after the comment.
        while (open != std::string_view::npos) {
            auto comment = html.rfind("<!--", open);
            if (comment == std::string_view::npos || html_comment_end(html, comment) <= open)
                break;
            open = find_ignoring_ascii_case(html, tag, html_comment_end(html, comment));
        }
        if (open == std::string_view::npos)
            continue;
        auto open_end = html.find('>', open);
        if (open_end == std::string_view::npos)
            continue;
        auto close = find_ignoring_ascii_case(html, fmt::format("</{}>", level), open_end + 1);
        if (close == std::string_view::npos)
            continue;
        auto title = epub_html_to_text(html.substr(open_end + 1, close - open_end - 1));
        auto trimmed = trim_white_space(title);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> xml_attr_value(std::string_view xml, std::string_view name)
{
    auto pattern = fmt::format("{}=\"", name);
    auto found = xml.find(pattern);
    if (found == std::string_view::npos)
        return std::nullopt;
    auto value_start = found + pattern.size();
    auto value_end = xml.find('"', value_start);
    if (value_end == std::string_view::npos)
        return std::nullopt;
    return epub_decode_entities(xml.substr(value_start, value_end - value_start));
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view name)
{
    auto open = xml.find(fmt::format("<{}", name));
    if (open == std::string_view::npos)
        return std::nullopt;
    auto open_end = xml.find('>', open);
    if (open_end == std::string_view::npos)
        return std::nullopt;
    auto close = xml.find(fmt::format("</{}>", name), open_end + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    auto text = epub_html_to_text(xml.substr(open_end + 1, close - open_end - 1));
    auto trimmed = trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string> xml_find_tags(std::string_view xml, std::string_view name)
{
    BuildBudget budget(EPUB_BUILD_LIMITS);
    return xml_find_tags(xml, name, budget);
}

std::vector<std::string> xml_find_tags(std::string_view xml, std::string_view name, BuildBudget& budget)
{
    std::vector<std::string> tags;
    std::size_t from = 0;
    while (!budget.spent()) {
        auto open = xml.find('<', from);
        if (open == std::string_view::npos)
            break;
        auto element = element_name_at(xml, open);
        if (!element || element->local != name) {
            from = open + 1;
            continue;
        }
        auto close = xml.find('>', element->end);
        if (close == std::string_view::npos)
            break;
        if (!budget.charge_items() || !budget.charge_text(close - open + 1))
            break;
        tags.emplace_back(xml.substr(open, close - open + 1));
        from = close + 1;
    }
    return tags;
}

std::string_view epub_page_body(std::string_view html)
{
    constexpr auto none = std::string_view::npos;
    auto is_named = [&](std::size_t open, std::string_view name) {
        auto element = element_name_at(html, open);
        if (!element || element->local.size() != name.size())
            return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (ascii_lower_char(element->local[i]) != name[i])
                return false;
        }
        return true;
    };
    // The first start tag of the element; comments are passed over whole, so a commented-out tag is no tag.
    auto find_start_tag = [&](std::string_view name) {
        for (auto open = html.find('<'); open != none; open = html.find('<', open + 1)) {
            if (html.substr(open).starts_with("<!--"))
                open = html_comment_end(html, open) - 1;
            else if (!html.substr(open + 1).starts_with('/') && is_named(open, name))
                return open;
        }
        return none;
    };
    auto content_after = [&](std::size_t open) {
        auto tag_end = html.find('>', open);
        return tag_end == none ? html.size() : tag_end + 1;
    };
    if (auto body = find_start_tag("body"); body != none) {
        // The body's end tag sits near the end of the page: searched from there.
        auto start = content_after(body);
        for (auto close = html.rfind("</"); close != none && close >= start; close = html.rfind("</", close - 1)) {
            if (is_named(close + 1, "body"))
                return html.substr(start, close - start);
            if (close == 0)
                break;
        }
        return html.substr(start);
    }
    // A page without a body element: the head is still no part of its text.
    if (auto head = find_start_tag("head"); head != none) {
        for (auto close = html.find("</", head); close != none; close = html.find("</", close + 2)) {
            if (is_named(close + 1, "head"))
                return html.substr(content_after(close));
        }
    }
    return html;
}

Result<std::string> epub_read_part(ZipReader& archive, std::string_view name)
{
    auto text = read_part(archive, name);
    if (!text)
        return fail(part_error_string(name, text.error()));
    return std::move(*text);
}

Result<ParsedBook> read_epub_book(
    std::filesystem::path const& path, std::filesystem::path const& naming_path, ZipLimits limits)
{
    // Never waits on a FIFO or device where the book was expected: anything but a regular file is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(book_read_error(path, errno_text(errno)));
    if (struct stat info {}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(book_read_error(path, fmt::format("{} 不是普通文件", path.string())));
    }
    auto opened = ZipReader::from_fd(fd, limits);
    if (!opened) {
        auto const& error = opened.error();
        return fail(ui_error_string("reading.not_epub", { error },
            fmt::format("这个文件不是有效的 EPUB（{}）。若是加密书或 PDF，请先转换格式。", error)));
    }
    return read_epub_archive(*opened, naming_path);
}

Result<ParsedBook> read_epub_archive(ZipReader& archive, std::filesystem::path const& naming_path)
{
    auto container = TRY(epub_read_part(archive, "META-INF/container.xml"));
    auto package_path = xml_attr_value(container, "full-path");
    if (!package_path)
        return fail(ui_error_string(
            "reading.broken_container", {}, "这个 EPUB 缺少 container.xml 里的 OPF 路径，可能已损坏。"));
    auto package = TRY(epub_read_part(archive, *package_path));

    // A package of a few kilobytes may list millions of spine entries that all read one page.
    BuildBudget budget(EPUB_BUILD_LIMITS);
    auto over_budget = [&] {
        auto limit = budget.spent_on() == BuildBudget::Spent::Items
            ? fmt::format("条目超过 {} 个的上限", EPUB_BUILD_LIMITS.items)
            : fmt::format("正文超过 {}", size_limit_phrase(EPUB_BUILD_LIMITS.text_bytes));
        return fail(part_error_string(*package_path, PartError { PartFailure::OverLimit, limit }));
    };

    ParsedBook book;
    book.title = xml_element_text(package, "dc:title").value_or(book_title_from_path(naming_path));
    book.author = xml_element_text(package, "dc:creator").value_or("");

    auto slash = package_path->rfind('/');
    std::string base = slash == std::string::npos ? std::string() : package_path->substr(0, slash + 1);

    std::unordered_map<std::string, ManifestItem> manifest;
    for (auto const& tag : xml_find_tags(package, "item", budget)) {
        auto id = xml_attr_value(tag, "id");
        auto href = xml_attr_value(tag, "href");
        if (id && href)
            manifest[*id] = { std::move(*href), xml_attr_value(tag, "media-type") };
    }
    auto spine = xml_find_tags(package, "itemref", budget);
    if (budget.spent())
        return over_budget();

    // Every page the spine names, in order, before any is read: what they declare together is checked against the
    // unpacking limits first, so a spine naming one large page hundreds of times is refused without inflating it.
    struct SpinePage {
        std::string name;
        bool svg { false };
    };
    std::vector<SpinePage> pages;
    std::vector<std::string> page_names;
    for (auto const& tag : spine) {
        auto idref = xml_attr_value(tag, "idref");
        if (!idref)
            continue;
        auto item = manifest.find(*idref);
        if (item == manifest.end())
            continue;
        bool const svg = is_svg_media_type(item->second.media_type);
        if (!svg && !is_page_media_type(item->second.media_type))
            continue;
        std::string href;
        std::string_view rest = item->second.href;
        for (auto found = rest.find("%20"); found != std::string_view::npos; found = rest.find("%20")) {
            href.append(rest.substr(0, found));
            href.push_back(' ');
            rest.remove_prefix(found + 3);
        }
        href.append(rest);
        auto resolved = resolve_entry_name(base + href);
        if (!resolved)
            continue;
        // Each naming keeps the page's address (twice, until the declared sizes are checked): a spine naming one
        // item of a megabyte-long address thousands of times would hold gigabytes before any page is read.
        if (!budget.charge_text(2 * resolved->size()))
            return over_budget();
        page_names.push_back(*resolved);
        pages.push_back({ std::move(*resolved), svg });
    }
    spine.clear();
    if (auto declared = archive.check_declared(page_names); !declared) {
        // A page too large on its own is named; pages that only pass the limit together are the spine's doing.
        std::string_view named = *package_path;
        for (auto const& page_name : page_names) {
            if (!archive.check_declared(std::span(&page_name, 1))) {
                named = page_name;
                break;
            }
        }
        return fail(part_error_string(named, PartError { PartFailure::OverLimit, declared.error() }));
    }
    page_names.clear();

    for (auto const& [name, svg] : pages) {
        auto page = read_part(archive, name);
        if (!page) {
            // A damaged or missing page is passed over, but a book that outgrows the size limits is refused
            // whole rather than shown with chapters silently missing.
            if (page.error().kind == PartFailure::OverLimit)
                return fail(part_error_string(name, page.error()));
            continue;
        }
        auto text = svg ? epub_svg_to_text(*page) : epub_html_to_text(*page);
        if (trim_white_space(text).empty())
            continue;
        auto title = svg ? std::string() : epub_heading_title(epub_page_body(*page)).value_or("");
        if (!budget.charge_items() || !budget.charge_text(title.size() + text.size()))
            return over_budget();
        // A page of tens of megabytes of text would be one chapter that every reading of it loads whole.
        append_chapter_cut_if_long(book.chapters, { std::move(title), std::move(text) });
    }

    if (book.chapters.empty())
        return fail(ui_error_string("reading.empty", {}, "这本 EPUB 里没有可读的正文（可能是纯图片书或已加密）。"));
    return book;
}

} // namespace Quill
