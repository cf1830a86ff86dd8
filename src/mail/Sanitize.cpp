#include "mail/Sanitize.h"

#include "common/BuildBudget.h"
#include "common/Css.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Url.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <fmt/format.h>
#include <gumbo.h>
#include <memory>
#include <vector>

namespace Quill {

namespace {

template<std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr std::array<std::string_view, 77> ALLOWED_ELEMENTS { "a", "abbr", "acronym", "area", "article", "aside", "b",
    "bdi", "bdo", "big", "blockquote", "br", "caption", "center", "cite", "code", "col", "colgroup", "data", "dd",
    "del", "details", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q",
    "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table",
    "tbody", "td", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr" };

// Gone with everything inside them, in any namespace.
constexpr std::array<std::string_view, 3> REMOVED_WITH_CONTENT { "script", "style", "title" };

constexpr std::array<std::string_view, 15> GLOBAL_ATTRIBUTES { "lang", "title", "style", "class", "align", "valign",
    "width", "height", "bgcolor", "border", "cellpadding", "cellspacing", "colspan", "rowspan", "nowrap" };

struct ElementAttributes {
    std::string_view element;
    std::initializer_list<std::string_view> attributes;
};

ElementAttributes const ELEMENT_ATTRIBUTES[] {
    { "a", { "href", "hreflang" } },
    { "bdo", { "dir" } },
    { "blockquote", { "cite" } },
    { "col", { "align", "char", "charoff", "span" } },
    { "colgroup", { "align", "char", "charoff", "span" } },
    { "del", { "cite", "datetime" } },
    { "font", { "color", "size", "face" } },
    { "hr", { "align", "size", "width" } },
    { "img", { "align", "alt", "border", "height", "src", "width" } },
    { "ins", { "cite", "datetime" } },
    { "ol", { "start" } },
    { "q", { "cite" } },
    { "table", { "align", "char", "charoff", "summary" } },
    { "tbody", { "align", "char", "charoff" } },
    { "td", { "align", "char", "charoff", "colspan", "headers", "rowspan" } },
    { "tfoot", { "align", "char", "charoff" } },
    { "th", { "align", "char", "charoff", "colspan", "headers", "rowspan", "scope" } },
    { "thead", { "align", "char", "charoff" } },
    { "tr", { "align", "char", "charoff" } },
};

// Elements serialised without children or an end tag.
constexpr std::array<std::string_view, 18> VOID_ELEMENTS { "area", "base", "basefont", "bgsound", "br", "col", "embed",
    "frame", "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr" };

bool attribute_allowed(std::string_view element, std::string_view attribute)
{
    if (contains(GLOBAL_ATTRIBUTES, attribute))
        return true;
    for (auto const& entry : ELEMENT_ATTRIBUTES) {
        if (entry.element == element)
            return std::find(entry.attributes.begin(), entry.attributes.end(), attribute) != entry.attributes.end();
    }
    return false;
}

// Absolute http, https or mailto URLs only: relative references, fragments and "//host" do not parse without a base.
bool url_allowed(std::string_view value)
{
    auto url = Url::parse(value);
    if (!url)
        return false;
    auto const& scheme = url->scheme();
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_tag_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string element_name(GumboElement const& element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return ascii_lower(std::string_view(piece.data, piece.length));
}

void escape_into(std::string& out, std::string_view text, bool attribute)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view replacement;
        char c = text[i];
        if (c == '&')
            replacement = "&amp;";
        else if (c == '<')
            replacement = "&lt;";
        else if (c == '>')
            replacement = "&gt;";
        else if (c == '"' && attribute)
            replacement = "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0')
            replacement = "&nbsp;";
        else
            continue;
        out.append(text.substr(start, i - start));
        out += replacement;
        if (replacement == "&nbsp;")
            ++i;
        start = i + 1;
    }
    out.append(text.substr(start));
}

// A picture address the page would fetch from another host: absolute http or https, or scheme-relative ("//host/…",
// which takes the page's scheme). A relative path is not counted, as the image rule does not count a relative source.
bool is_remote_picture(std::string_view address)
{
    auto trimmed = trim_white_space(address);
    if (trimmed.starts_with("//")) {
        auto url = Url::parse(fmt::format("https:{}", trimmed));
        return url && !url->host().empty();
    }
    auto url = Url::parse(trimmed);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

// The remote pictures a declaration's value names, or nothing when the engine would drop the declaration: a broken
// address or string, a {} block or a closer without its opener make no value of a picture property. An image set
// offers one picture in several resolutions, of which the engine fetches one.
std::optional<std::int64_t> remote_pictures_in(std::vector<Css::Token> const& value)
{
    using Css::TokenType;
    struct Open {
        TokenType type;
        std::string function;
        std::int64_t image_set_pictures { 0 };
        bool is_image_set() const
        {
            return type == TokenType::Function
                && (equals_ignoring_ascii_case(function, "image-set")
                    || equals_ignoring_ascii_case(function, "-webkit-image-set"));
        }
    };
    std::int64_t count = 0;
    std::vector<Open> open;
    auto found = [&](std::int64_t pictures) {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (it->is_image_set()) {
                it->image_set_pictures += pictures;
                return;
            }
        }
        count += pictures;
    };
    for (auto const& token : value) {
        switch (token.type) {
        case TokenType::BadUrl:
        case TokenType::BadString:
        case TokenType::OpenCurly:
        case TokenType::CloseCurly:
            return std::nullopt;
        case TokenType::Url:
            found(is_remote_picture(token.value));
            break;
        case TokenType::String:
            // url("…"), and the bare addresses of an image set.
            if (!open.empty()
                && (open.back().is_image_set()
                    || (open.back().type == TokenType::Function
                        && equals_ignoring_ascii_case(open.back().function, "url"))))
                found(is_remote_picture(token.value));
            break;
        case TokenType::Function:
        case TokenType::OpenParen:
        case TokenType::OpenSquare:
            open.push_back({ token.type, token.value });
            break;
        case TokenType::CloseParen: {
            if (open.empty() || open.back().type == TokenType::OpenSquare)
                return std::nullopt;
            auto closed = std::move(open.back());
            open.pop_back();
            if (closed.is_image_set())
                found(std::min<std::int64_t>(closed.image_set_pictures, 1));
            break;
        }
        case TokenType::CloseSquare:
            if (open.empty() || open.back().type != TokenType::OpenSquare)
                return std::nullopt;
            open.pop_back();
            break;
        default:
            break;
        }
    }
    // What the text leaves open closes at its end.
    while (!open.empty()) {
        auto closed = std::move(open.back());
        open.pop_back();
        if (closed.is_image_set())
            found(std::min<std::int64_t>(closed.image_set_pictures, 1));
    }
    return count;
}

// What draws a picture, by the value it sets: each property names the slot it writes (a shorthand and its
// longhand write the same one). Properties of other engines (behavior, -moz-binding) and unknown ones draw nothing.
enum class PictureSlot { Background, BorderImage, Mask, MaskBorder, Content, Cursor, ShapeOutside, ListStyle };

struct PictureProperty {
    std::string_view name;
    PictureSlot slot;
};

constexpr std::array<PictureProperty, 19> PICTURE_PROPERTIES { {
    { "background", PictureSlot::Background },
    { "background-image", PictureSlot::Background },
    { "border-image", PictureSlot::BorderImage },
    { "border-image-source", PictureSlot::BorderImage },
    { "-webkit-border-image", PictureSlot::BorderImage },
    { "mask", PictureSlot::Mask },
    { "mask-image", PictureSlot::Mask },
    { "-webkit-mask", PictureSlot::Mask },
    { "-webkit-mask-image", PictureSlot::Mask },
    { "mask-border", PictureSlot::MaskBorder },
    { "mask-border-source", PictureSlot::MaskBorder },
    { "-webkit-mask-box-image", PictureSlot::MaskBorder },
    { "-webkit-mask-box-image-source", PictureSlot::MaskBorder },
    { "content", PictureSlot::Content },
    { "cursor", PictureSlot::Cursor },
    { "shape-outside", PictureSlot::ShapeOutside },
    { "-webkit-shape-outside", PictureSlot::ShapeOutside },
    { "list-style", PictureSlot::ListStyle },
    { "list-style-image", PictureSlot::ListStyle },
} };

constexpr std::size_t PICTURE_SLOTS = 8;

// The winning value of a property: a later declaration wins, an !important one over any without.
template<typename T>
struct Winning {
    T value;
    bool important { false };
};

template<typename T>
void take_declaration(std::optional<Winning<T>>& winner, T value, bool important)
{
    if (!winner || important || !winner->important)
        winner = Winning<T> { value, important };
}

std::optional<PictureSlot> picture_slot(std::string_view property)
{
    for (auto const& entry : PICTURE_PROPERTIES) {
        if (entry.name == property)
            return entry.slot;
    }
    return std::nullopt;
}

// Whether a display value takes the box away ("none"); nothing when the value is not one the engine takes.
std::optional<bool> display_is_none(std::vector<Css::Token> const& value)
{
    std::size_t keywords = 0;
    bool none = false;
    for (auto const& token : value) {
        if (token.type == Css::TokenType::Whitespace)
            continue;
        if (token.type != Css::TokenType::Ident)
            return std::nullopt;
        ++keywords;
        none = equals_ignoring_ascii_case(token.value, "none");
    }
    if (keywords == 0)
        return std::nullopt;
    return keywords == 1 && none;
}

class Cleaner {
public:
    // `page` is charged with every element and every byte written; the walk stops once it is spent.
    Cleaner(bool remote, BuildBudget& page)
        : m_remote(remote)
        , m_page(page)
    {
    }

    // Walks with an explicit stack: a frame is an element whose children are being written, or a pending end tag.
    void write_children(GumboNode const& root)
    {
        struct Frame {
            GumboVector const* children;
            unsigned next;
            std::string end_tag; // written when the children are done; empty for a dropped element
            bool hidden; // inside an element without a box
        };
        std::vector<Frame> stack;
        stack.push_back({ &root.v.element.children, 0, {}, false });
        while (!stack.empty()) {
            if (!m_page.charge_text(m_out.size() - m_charged))
                return;
            m_charged = m_out.size();
            auto& frame = stack.back();
            if (frame.next >= frame.children->length) {
                if (!frame.end_tag.empty())
                    m_out += frame.end_tag;
                stack.pop_back();
                continue;
            }
            auto const& node = *static_cast<GumboNode const*>(frame.children->data[frame.next++]);
            switch (node.type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                escape_into(m_out, node.v.text.text, false);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                auto name = element_name(node.v.element);
                if (contains(REMOVED_WITH_CONTENT, name))
                    break;
                // Only HTML elements are kept; svg and math content is unwrapped like any element not allowed.
                bool kept = node.v.element.tag_namespace == GUMBO_NAMESPACE_HTML && contains(ALLOWED_ELEMENTS, name);
                if (!m_page.charge_items())
                    return;
                std::string end_tag;
                // A dropped element has no style of its own: what it holds is hidden when its parent is.
                bool hidden = frame.hidden;
                if (kept) {
                    hidden = write_start_tag(name, node.v.element, hidden);
                    if (contains(VOID_ELEMENTS, name))
                        break;
                    end_tag = fmt::format("</{}>", name);
                }
                stack.push_back({ &node.v.element.children, 0, std::move(end_tag), hidden });
                break;
            }
            case GUMBO_NODE_COMMENT:
            case GUMBO_NODE_DOCUMENT:
                break;
            }
        }
        (void)m_page.charge_text(m_out.size() - m_charged);
    }

    // Whether the page's budget ran out before the walk ended.
    bool over() const { return m_page.spent(); }
    std::string take() { return std::move(m_out); }
    std::int64_t blocked_images() const { return m_blocked + (m_remote ? 0 : m_style_pictures); }

private:
    // Writes the tag; answers whether the element is without a box (so are its children).
    bool write_start_tag(std::string_view name, GumboElement const& element, bool hidden)
    {
        std::optional<std::string_view> style;
        m_out += '<';
        m_out += name;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
            auto const& attribute = *static_cast<GumboAttribute const*>(element.attributes.data[i]);
            // Attributes of HTML elements carry no namespace; xlink:href and the like never pass.
            if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE)
                continue;
            std::string_view attribute_name = attribute.name;
            std::string_view value = attribute.value;
            if (!attribute_allowed(name, attribute_name))
                continue;
            if ((attribute_name == "href" || attribute_name == "src") && !url_allowed(value))
                continue;
            if (name == "img" && attribute_name == "src") {
                auto kept = img_src_filter(value, m_remote, m_blocked);
                if (!kept)
                    continue;
                value = *kept;
            }
            // A background picture in a style stays in the markup; the page's policy blocks it instead, and the
            // count offers to show it like any other.
            if (attribute_name == "style")
                style = value;
            m_out += ' ';
            m_out += attribute_name;
            m_out += "=\"";
            escape_into(m_out, value, true);
            m_out += '"';
        }
        if (name == "a")
            m_out += " rel=\"noopener noreferrer\"";
        m_out += '>';
        if (hidden || !style)
            return hidden;
        auto pictures = style_pictures(*style);
        if (!pictures.hidden)
            m_style_pictures += pictures.remote;
        return pictures.hidden;
    }

    bool m_remote;
    BuildBudget& m_page;
    std::size_t m_charged { 0 };
    std::int64_t m_blocked { 0 };
    std::int64_t m_style_pictures { 0 };
    std::string m_out;
};

// Gumbo's nodes, vectors and strings, each a block of the C heap that this owner tracks, so that whatever the parse
// leaves is freed here in one pass: gumbo's own free walks the tree recursively, once per level, which a deep enough
// message turns into a stack overflow. What gumbo gives back during the parse is freed at once and reused. Every
// block is charged to the render's budget while it lives; a block that does not fit ends the parse (see
// parse_within).
class ParseMemory {
public:
    explicit ParseMemory(BuildBudget& budget)
        : m_budget(budget)
    {
        m_live.previous = &m_live;
        m_live.next = &m_live;
    }
    ~ParseMemory()
    {
        for (auto* block = m_live.next; block != &m_live;) {
            auto* next = block->next;
            std::free(block);
            block = next;
        }
    }
    ParseMemory(ParseMemory const&) = delete;
    ParseMemory& operator=(ParseMemory const&) = delete;

    static void* allocate(void* self, std::size_t size) { return static_cast<ParseMemory*>(self)->take(size); }
    static void deallocate(void* self, void* pointer) { static_cast<ParseMemory*>(self)->give_back(pointer); }

    // Where a refused block leaves to; set by parse_within.
    std::jmp_buf escape;

private:
    struct alignas(std::max_align_t) Header {
        Header* previous;
        Header* next;
        std::size_t size;
    };

    void* take(std::size_t size)
    {
        // Nothing here holds a destructor: the jump passes only gumbo's C frames.
        if (!m_budget.charge_text(size + sizeof(Header)))
            std::longjmp(escape, 1);
        auto* block = static_cast<Header*>(std::malloc(size + sizeof(Header)));
        if (!block)
            std::longjmp(escape, 1);
        block->size = size;
        block->previous = &m_live;
        block->next = m_live.next;
        m_live.next->previous = block;
        m_live.next = block;
        return block + 1;
    }

    void give_back(void* pointer)
    {
        if (!pointer)
            return;
        auto* block = static_cast<Header*>(pointer) - 1;
        block->previous->next = block->next;
        block->next->previous = block->previous;
        m_budget.refund(block->size + sizeof(Header), 0);
        std::free(block);
    }

    BuildBudget& m_budget;
    Header m_live {};
};

// Gumbo has no way to stop a parse from outside, so a block the budget refuses leaves the parse by a jump from the
// allocator back to here; between the two lie only gumbo's C frames, and every block the parse holds belongs to
// `memory`. Nothing when the budget ran out.
GumboOutput* parse_within(GumboOptions const& options, std::string_view input, ParseMemory& memory)
{
    if (setjmp(memory.escape) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, input.data(), input.size());
}

// Elements that do not deepen the tree as written: void ones, and ones a sibling or a repeat closes implicitly
// wherever they stand. List items and ruby text are closed so only in some places (see close_implied), and are
// counted.
constexpr std::array<std::string_view, 29> FLAT_ELEMENTS { "area", "base", "basefont", "bgsound", "br", "col", "embed",
    "frame", "hr", "image", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "option",
    "tr", "td", "th", "tbody", "thead", "tfoot", "html", "a" };

// What a new list item closes, and what a new piece of ruby text closes inside a ruby.
constexpr std::array<std::string_view, 3> LIST_ITEMS { "li", "dd", "dt" };
constexpr std::array<std::string_view, 4> RUBY_TEXT { "rb", "rp", "rt", "rtc" };

// Whose content is text up to their own end tag. A superset of what the parser treats so, on purpose: tags the
// parser does see there (noscript, as no script runs here; any of them inside svg or math) are still counted as
// opening, and left out past the bound; only end tags are then ignored.
constexpr std::array<std::string_view, 10> TEXT_ELEMENTS { "script", "style", "title", "textarea", "xmp", "iframe",
    "noembed", "noframes", "noscript", "plaintext" };

// The formatting elements the parser keeps a list of and re-opens when a paragraph or cell closes them implicitly.
// "a" is left out: a new link closes the one before it, so the list holds at most one.
constexpr std::array<std::string_view, 13> FORMATTING_ELEMENTS { "b", "big", "code", "em", "font", "i", "nobr", "s",
    "small", "strike", "strong", "tt", "u" };

// Tags that begin or end a table cell (or a caption, which the parser treats alike). Cells are not followed through
// nested tables: where this reckoning lets more formatting elements through than the bound, the parser's memory
// budget still ends the parse.
constexpr std::array<std::string_view, 5> CELL_BOUNDARIES { "td", "th", "tr", "table", "caption" };

// The elements the parser treats apart: an end tag of another element does not close past one of them, and a
// formatting element's end tag closes only itself when one stands above it.
constexpr auto SPECIAL_ELEMENTS = std::to_array<std::string_view>({ "address", "applet", "area", "article", "aside",
    "base", "basefont", "bgsound", "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd",
    "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame",
    "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input",
    "keygen", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
    "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source", "style",
    "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul",
    "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc" });

// Special only as MathML or svg elements: an HTML element of the same name is ordinary, so its end tag is reckoned
// as an ordinary one's, which closes less.
constexpr auto FOREIGN_SPECIAL_ELEMENTS
    = std::to_array<std::string_view>({ "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc" });

// Elements an end tag of an element below them does not reach: the parser ignores it.
constexpr auto SCOPE_BOUNDARIES
    = std::to_array<std::string_view>({ "applet", "caption", "html", "table", "td", "th", "marquee", "object",
        "template", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title" });

class NestingScanner {
public:
    NestingScanner(std::string_view html, std::size_t max_depth, std::size_t max_formatting)
        : m_html(html)
        , m_max_depth(max_depth)
        , m_max_formatting(max_formatting)
    {
    }

    std::optional<std::string> run()
    {
        std::size_t i = 0;
        while (i < m_html.size()) {
            auto open = m_html.find('<', i);
            if (open == std::string_view::npos)
                break;
            i = open + 1;
            if (starts_with_at(open, "<!--")) {
                i = skip_comment(open);
            } else if (starts_with_at(open, "<![CDATA[")) {
                i = skip_past(open, "]]>");
            } else if (starts_with_at(open, "<!") || starts_with_at(open, "<?")
                || (starts_with_at(open, "</") && !(open + 2 < m_html.size() && is_ascii_alpha(m_html[open + 2])))) {
                i = skip_past(open + 1, ">");
            } else if (starts_with_at(open, "</")) {
                i = end_tag(open);
            } else if (open + 1 < m_html.size() && is_ascii_alpha(m_html[open + 1])) {
                i = start_tag(open);
            }
        }
        if (m_cuts.empty())
            return std::nullopt;
        std::string bounded;
        bounded.reserve(m_html.size());
        std::size_t from = 0;
        for (auto const& [start, end] : m_cuts) {
            bounded.append(m_html.substr(from, start - from));
            from = end;
        }
        bounded.append(m_html.substr(from));
        return bounded;
    }

private:
    bool starts_with_at(std::size_t at, std::string_view prefix) const
    {
        return m_html.substr(at, prefix.size()) == prefix;
    }

    std::size_t skip_past(std::size_t from, std::string_view marker)
    {
        auto found = m_html.find(marker, from);
        auto end = found == std::string_view::npos ? m_html.size() : found + marker.size();
        count_opening_tags(from, end);
        return end;
    }

    std::size_t skip_comment(std::size_t open)
    {
        std::size_t body = open + 4;
        if (starts_with_at(body, ">"))
            return body + 1;
        if (starts_with_at(body, "->"))
            return body + 2;
        auto close = m_html.find("--", body);
        while (close != std::string_view::npos) {
            if (starts_with_at(close + 2, ">") || starts_with_at(close + 2, "!>"))
                break;
            close = m_html.find("--", close + 1);
        }
        // Tags inside comments are not counted: mail written for Outlook carries many of them in conditional
        // comments, and a comment begun in text is a comment to the parser too.
        return close == std::string_view::npos ? m_html.size() : m_html.find('>', close) + 1;
    }

    std::size_t name_end(std::size_t from) const
    {
        std::size_t i = from;
        while (i < m_html.size() && !is_tag_space(m_html[i]) && m_html[i] != '/' && m_html[i] != '>')
            ++i;
        return i;
    }

    // Past the attributes to the end of the tag, with quoted values as the tokenizer reads them.
    std::size_t tag_end(std::size_t from) const
    {
        std::size_t i = from;
        while (i < m_html.size()) {
            char c = m_html[i];
            if (c == '>')
                return i + 1;
            if (c != '=') {
                ++i;
                continue;
            }
            ++i;
            while (i < m_html.size() && is_tag_space(m_html[i]))
                ++i;
            if (i < m_html.size() && (m_html[i] == '"' || m_html[i] == '\'')) {
                auto close = m_html.find(m_html[i], i + 1);
                if (close == std::string_view::npos)
                    return m_html.size();
                i = close + 1;
            }
        }
        return m_html.size();
    }

    std::size_t start_tag(std::size_t open)
    {
        auto name_stop = name_end(open + 1);
        auto name = ascii_lower(m_html.substr(open + 1, name_stop - open - 1));
        auto end = tag_end(name_stop);
        count_opening_tags(name_stop, end);
        if (contains(TEXT_ELEMENTS, name)) {
            if (name == "plaintext") {
                bound_opening_tags(end, m_html.size());
                return m_html.size();
            }
            return skip_text_element(end, name);
        }
        // A new cell or row ends the cell before it; a table begun inside a cell does not end that cell. Outside any
        // table the parser ignores cell tags, and they end nothing.
        if (contains(CELL_BOUNDARIES, name) && name != "table" && table_open()) {
            close_cell();
            if (name != "tr")
                ++m_cell;
        }
        if (contains(FLAT_ELEMENTS, name))
            return end;
        close_implied(name);
        auto formatting = formatting_index(name);
        if (formatting && m_formatting.size() >= m_max_formatting) {
            m_cuts.emplace_back(open, end);
            ++m_cut_formatting[*formatting];
            return end;
        }
        if (open_element(name, open, end) && formatting)
            m_formatting.push_back({ std::move(name), m_cell });
        return end;
    }

    // A table cell's end forgets the formatting elements opened in it, as the parser does: sloppy mail leaves a <b>
    // open in every cell, and those must not use up the bound.
    void close_cell()
    {
        if (m_cell == 0)
            return;
        std::erase_if(m_formatting, [&](auto const& open) { return open.cell == m_cell; });
    }

    std::size_t end_tag(std::size_t open)
    {
        auto name_stop = name_end(open + 2);
        auto name = ascii_lower(m_html.substr(open + 2, name_stop - open - 2));
        auto end = tag_end(name_stop);
        count_opening_tags(name_stop, end);
        if (contains(CELL_BOUNDARIES, name) && table_open())
            close_cell();
        if (contains(FLAT_ELEMENTS, name))
            return end;
        // The end tag of a formatting element left out goes with it: the innermost of that name is the last one left
        // out, since leaving out begins only once the open ones reach the bound.
        auto formatting = formatting_index(name);
        if (formatting && m_cut_formatting[*formatting] > 0) {
            --m_cut_formatting[*formatting];
            m_cuts.emplace_back(open, end);
            return end;
        }
        if (m_excess > 0) {
            --m_excess;
            m_cuts.emplace_back(open, end);
            return end;
        }
        close_element(name);
        return end;
    }

    // What the parser closes for an end tag, reckoned on the elements open as written. An end tag it ignores closes
    // nothing here either: counting it as closing would let `<div></q>` nest without end.
    void close_element(std::string_view name)
    {
        // The body's and the document's end tags close nothing: the parser goes on reading into the same body.
        if (name == "body" || name == "html" || name == "head")
            return;
        bool formatting = formatting_index(name).has_value();
        auto match = std::find(m_open.rbegin(), m_open.rend(), name);
        if (match == m_open.rend()) {
            // A formatting element no longer open leaves the parser's list at its end tag.
            if (formatting)
                forget_formatting(name);
            return;
        }
        auto at = static_cast<std::size_t>(std::distance(match, m_open.rend())) - 1;
        bool behind_boundary = false;
        bool behind_special = false;
        // A table's and a caption's end reach past cells and what is in them, only not past another table; a list
        // item's end does not reach past a list either.
        bool table_scope = name == "table" || name == "caption";
        for (auto i = at + 1; i < m_open.size(); ++i) {
            behind_boundary = behind_boundary
                || (table_scope ? m_open[i] == "table" || m_open[i] == "template" || m_open[i] == "html"
                                : contains(SCOPE_BOUNDARIES, m_open[i]))
                || (name == "li" && (m_open[i] == "ul" || m_open[i] == "ol"));
            behind_special = behind_special || contains(SPECIAL_ELEMENTS, m_open[i]);
        }
        if (behind_boundary)
            return;
        bool special = contains(SPECIAL_ELEMENTS, name) && !contains(FOREIGN_SPECIAL_ELEMENTS, name);
        if (name == "form" || (!special && behind_special)) {
            // A form's end tag takes out the form alone; a formatting element's, behind a block, the element alone
            // (the block stays open); any other element's is ignored behind a block.
            if (name == "form" || formatting)
                m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(at));
            if (formatting)
                forget_formatting(name);
            return;
        }
        m_open.resize(at);
        if (formatting)
            forget_formatting(name);
    }

    void forget_formatting(std::string_view name)
    {
        auto kept = std::find_if(
            m_formatting.rbegin(), m_formatting.rend(), [&](auto const& open) { return open.name == name; });
        if (kept != m_formatting.rend())
            m_formatting.erase(std::next(kept).base());
    }

    // Whether a cell tag here is one the parser reads as a cell: a table is open, and no svg or math opened in it
    // (where a cell tag is an element of that language and ends nothing).
    bool table_open() const
    {
        for (auto i = m_open.size(); i-- > 0;) {
            if (m_open[i] == "table")
                return true;
            if (m_open[i] == "svg" || m_open[i] == "math")
                return false;
        }
        return false;
    }

    std::size_t skip_text_element(std::size_t from, std::string const& name)
    {
        std::size_t i = from;
        while (true) {
            auto close = m_html.find("</", i);
            if (close == std::string_view::npos) {
                bound_opening_tags(from, m_html.size());
                return m_html.size();
            }
            auto stop = name_end(close + 2);
            if (equals_ignoring_ascii_case(m_html.substr(close + 2, stop - close - 2), name)) {
                bound_opening_tags(from, close);
                auto end = tag_end(stop);
                return end;
            }
            i = close + 2;
        }
    }

    // What a start tag closes implicitly, as the parser does: a list item the list item before it unless a block other
    // than div, p or address stands between, ruby text the ruby text before it inside a ruby, a group of options
    // the group before it inside a list of options. Elsewhere they nest.
    void close_implied(std::string_view name)
    {
        if (contains(LIST_ITEMS, name)) {
            for (auto i = m_open.size(); i-- > 0;) {
                auto const& open = m_open[i];
                if (name == "li" ? open == "li" : (open == "dd" || open == "dt")) {
                    m_open.resize(i);
                    return;
                }
                if (contains(SPECIAL_ELEMENTS, open) && open != "address" && open != "div" && open != "p")
                    return;
            }
            return;
        }
        if (contains(RUBY_TEXT, name) && std::find(m_open.begin(), m_open.end(), "ruby") != m_open.end()) {
            bool keeps_rtc = name == "rt" || name == "rp";
            while (!m_open.empty() && contains(RUBY_TEXT, m_open.back()) && !(keeps_rtc && m_open.back() == "rtc"))
                m_open.pop_back();
            return;
        }
        if (name == "optgroup" && !m_open.empty() && m_open.back() == "optgroup"
            && std::find(m_open.begin(), m_open.end(), "select") != m_open.end())
            m_open.pop_back();
    }

    // Tag-like text in a text element's content: counted as opening, and left out once the bound is met, since the
    // parser may read it as markup. A text element's content lies between its tags, apart from any other cut.
    void bound_opening_tags(std::size_t from, std::size_t to)
    {
        for (auto i = m_html.find('<', from); i != std::string_view::npos && i + 1 < to; i = m_html.find('<', i + 1)) {
            if (!is_ascii_alpha(m_html[i + 1]))
                continue;
            auto stop = std::min(name_end(i + 1), to);
            if (contains(FLAT_ELEMENTS, ascii_lower(m_html.substr(i + 1, stop - i - 1))))
                continue;
            if (m_open.size() + m_hidden_opens >= m_max_depth) {
                auto end = std::min(tag_end(stop), to);
                m_cuts.emplace_back(i, end);
                i = end - 1;
                continue;
            }
            ++m_hidden_opens;
        }
    }

    // Inside attribute values, CDATA and text elements a "<" and a letter still counts as opening: the parser
    // may read that stretch differently (in svg, say), and a start tag missed here is nesting let through.
    void count_opening_tags(std::size_t from, std::size_t to)
    {
        for (auto i = m_html.find('<', from); i != std::string_view::npos && i + 1 < to; i = m_html.find('<', i + 1)) {
            if (!is_ascii_alpha(m_html[i + 1]))
                continue;
            auto stop = std::min(name_end(i + 1), to);
            if (!contains(FLAT_ELEMENTS, ascii_lower(m_html.substr(i + 1, stop - i - 1))))
                ++m_hidden_opens;
        }
    }

    static std::optional<std::size_t> formatting_index(std::string_view name)
    {
        auto found = std::find(FORMATTING_ELEMENTS.begin(), FORMATTING_ELEMENTS.end(), name);
        if (found == FORMATTING_ELEMENTS.end())
            return std::nullopt;
        return static_cast<std::size_t>(found - FORMATTING_ELEMENTS.begin());
    }

    // Whether the element is kept.
    bool open_element(std::string const& name, std::size_t open, std::size_t end)
    {
        if (m_open.size() + m_hidden_opens >= m_max_depth) {
            ++m_excess;
            m_cuts.emplace_back(open, end);
            return false;
        }
        m_open.push_back(name);
        return true;
    }

    std::string_view m_html;
    std::size_t m_max_depth;
    // The elements open as written, innermost last.
    std::vector<std::string> m_open;
    // Start-tag-like text seen where the tokens were not read as tags; never undone by an end tag.
    std::size_t m_hidden_opens { 0 };
    std::size_t m_excess { 0 };
    std::vector<std::pair<std::size_t, std::size_t>> m_cuts;
    std::size_t m_max_formatting;
    // Formatting elements open as written, in order, each with the cell it was opened in (0: outside any), and by
    // name how many left out still wait for their end tags.
    struct OpenFormatting {
        std::string name;
        std::size_t cell { 0 };
    };
    std::vector<OpenFormatting> m_formatting;
    std::size_t m_cell { 0 };
    std::array<std::size_t, FORMATTING_ELEMENTS.size()> m_cut_formatting {};
};

constexpr std::string_view PAGE_HEAD = "<!doctype html>\n"
                                       "<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
                                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                       "style-src 'unsafe-inline'; img-src ";
constexpr std::string_view PAGE_POLICY_TAIL = "; font-src 'none'; media-src 'none'; form-action 'none'; base-uri "
                                              "'none'\">\n"
                                              "<style>\n"
                                              "html{background:#fff}\n"
                                              "body{margin:0;padding:10px 12px;background:#fff;color:#1f2328;\n"
                                              "font:13px/1.65 -apple-system,\"PingFang SC\",\"Helvetica "
                                              "Neue\",Arial,sans-serif;\n"
                                              "overflow-wrap:break-word}\n"
                                              "img{max-width:100%;height:auto}\n"
                                              "table{max-width:100%;border-collapse:collapse}\n"
                                              "pre{white-space:pre-wrap}\n"
                                              "a{color:#0b63ce}\n"
                                              "</style></head>\n"
                                              "<body>";
constexpr std::string_view PAGE_TAIL = "</body></html>";

// The message's readable text under the line that says why, for markup that would cost more than the limits: the
// text is at most the markup's size (escaped, within the page's bytes), and holds no markup and no picture.
SanitizedHtml simplified_view(std::string_view raw_html, MailHtmlLimits const& limits)
{
    auto text = html_to_text(raw_html);
    SanitizedHtml view;
    view.simplified = true;
    view.html = fmt::format(
        "<p style=\"color:#6e7781\">{}</p><div style=\"white-space:pre-wrap\">", MAIL_HTML_SIMPLIFIED_NOTE);
    // Escaping at most quintuples it ("&" becomes "&amp;").
    escape_into(view.html, utf8_prefix_within(text, limits.page_bytes / 5), false);
    view.html += "</div>";
    return view;
}

} // namespace

StylePictures style_pictures(std::string_view style)
{
    std::array<std::optional<Winning<std::int64_t>>, PICTURE_SLOTS> slots;
    std::optional<Winning<bool>> display_none;
    StylePictures pictures;
    for (auto const& declaration : Css::parse_declaration_list(style)) {
        if (declaration.name == "display") {
            if (auto none = display_is_none(declaration.value))
                take_declaration(display_none, *none, declaration.important);
            continue;
        }
        auto slot = picture_slot(declaration.name);
        if (!slot)
            continue;
        if (auto remote = remote_pictures_in(declaration.value))
            take_declaration(slots[static_cast<std::size_t>(*slot)], *remote, declaration.important);
    }
    for (auto const& slot : slots) {
        if (slot)
            pictures.remote += slot->value;
    }
    pictures.hidden = display_none && display_none->value;
    return pictures;
}

std::optional<std::string_view> img_src_filter(std::string_view source, bool remote, std::int64_t& blocked_images)
{
    auto trimmed = ascii_lower(trim_white_space(source));
    if (trimmed.starts_with("cid:"))
        return std::nullopt;
    if (remote)
        return source;
    ++blocked_images;
    return std::nullopt;
}

std::optional<std::string> bound_html_nesting(std::string_view html, std::size_t max_depth, std::size_t max_formatting)
{
    return NestingScanner(html, max_depth, max_formatting).run();
}

SanitizedHtml sanitize_mail_html(std::string_view raw_html, bool remote, MailHtmlLimits const& limits)
{
    auto bounded = bound_html_nesting(raw_html);
    std::string_view input = bounded ? std::string_view(*bounded) : raw_html;
    BuildBudget parse_budget({ .text_bytes = limits.parse_bytes, .items = 0 });
    ParseMemory memory(parse_budget);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = ParseMemory::allocate;
    options.deallocator = ParseMemory::deallocate;
    options.userdata = &memory;
    // Parsed as a whole document, not as the inner HTML of a div: gumbo's fragment mode trips its own assertions on
    // some foreign content (math with head and table inside), which would end the process. As a document the
    // message's html, head and body tags are dropped all the same (they are not allowed), and what the parser moves
    // into the head is style, script, title, meta, link and base, none of which survives anyway.
    options.max_errors = 0;
    GumboOutput const* output = parse_within(options, input, memory);
    if (!output)
        return simplified_view(raw_html, limits);
    BuildBudget page_budget({ .text_bytes = limits.page_bytes, .items = limits.page_elements });
    Cleaner cleaner(remote, page_budget);
    cleaner.write_children(*output->root);
    if (cleaner.over())
        return simplified_view(raw_html, limits);
    return { cleaner.take(), cleaner.blocked_images(), false };
}

RenderedMail render_document(std::string_view raw_html, bool remote, MailHtmlLimits const& limits)
{
    auto sanitized = sanitize_mail_html(raw_html, remote, limits);
    std::string page;
    std::string_view image_sources = remote ? "http: https:" : "'none'";
    page.reserve(
        PAGE_HEAD.size() + image_sources.size() + PAGE_POLICY_TAIL.size() + sanitized.html.size() + PAGE_TAIL.size());
    page += PAGE_HEAD;
    page += image_sources;
    page += PAGE_POLICY_TAIL;
    page += sanitized.html;
    page += PAGE_TAIL;
    return { std::move(page), sanitized.blocked_images, sanitized.simplified };
}

} // namespace Quill
