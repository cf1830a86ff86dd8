/*
 * Decodes the bytes of an RSS 2.0 or Atom document to UTF-8 and builds a ParsedFeed from it in one
 * pass over XML events. parse_feed picks the encoding, then FeedBuilder::run keeps a stack of open
 * elements, with text, attributes, text form and namespace flag stored by depth. Text gathers
 * while an element is open and is judged when it closes, where apply_feed_element stores it in the
 * feed or in the open entry; close_entry completes that entry. Elements are matched by local name,
 * and FieldOrigins settles which value stays when an extension and the feed fill the same field.
 */
#include "feed/FeedParse.h"

#include "common/Charset.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "common/Xml.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace Quill {

namespace {

// The whole declaration has to fit in these bytes: one whose closing quote lies beyond them counts
// as absent.
constexpr std::size_t ENCODING_SNIFF_BYTES = 200;

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The label of an encoding="…" pseudo-attribute in the first bytes of the document.
std::optional<Encoding> declared_encoding(std::string_view bytes)
{
    // The cut can fall inside a multi-byte character and the encoding is still unknown here, so
    // the bytes are made valid UTF-8 first.
    auto const head = utf8_lossy(bytes.substr(0, std::min(bytes.size(), ENCODING_SNIFF_BYTES)));
    auto position = head.find("encoding");
    if (position == std::string::npos)
        return std::nullopt;
    position += 8;
    while (position < head.size() && is_ascii_space(head[position]))
        ++position;
    if (position >= head.size() || head[position] != '=')
        return std::nullopt;
    ++position;
    while (position < head.size() && is_ascii_space(head[position]))
        ++position;
    if (position >= head.size() || (head[position] != '"' && head[position] != '\''))
        return std::nullopt;
    // Looks for the same kind of quote that opened the value.
    auto close = head.find(head[position], position + 1);
    if (close == std::string::npos)
        return std::nullopt;
    auto encoding
        = encoding_for_label(trim_white_space(std::string_view(head).substr(position + 1, close - position - 1)));
    // A declaration that could be read as ASCII cannot belong to a UTF-16 document: the bytes are ASCII-compatible.
    if (encoding == Encoding::Utf16Le || encoding == Encoding::Utf16Be)
        return std::nullopt;
    return encoding;
}

// Which fields an extension element filled. Elements are matched by local name, so media:title or itunes:summary
// can come before the feed's own title or description; the feed's own element then takes the field over.
enum FeedField : std::uint8_t {
    // One bit for each field, so that a FieldOrigins fits in a single byte.
    TitleField = 1 << 0,
    LinkField = 1 << 1,
    GuidField = 1 << 2,
    DateField = 1 << 3,
    SummaryField = 1 << 4,
    ContentField = 1 << 5,
    AuthorField = 1 << 6,
};

// A set bit means that the field's present value came from an extension. Given media:title A, then
// title B, then title C: A fills the empty field and sets the bit, B may replace it and clears the
// bit, and C is refused, because the feed's first own value stays.
struct FieldOrigins {
    std::uint8_t foreign { 0 };

    bool may_fill(FeedField field, bool empty, bool own) const { return empty || (own && (foreign & field)); }
    // To be called after a value has been stored, and not for one that was rejected; otherwise the
    // bit describes a value that is not there.
    void filled(FeedField field, bool own)
    {
        if (own)
            foreign &= static_cast<std::uint8_t>(~field);
        else
            foreign |= field;
    }
};

// Names the parser reads only from extensions (content:encoded, dc:creator, dc:date): no element of the feed's
// own namespace competes with them, so they count as the feed's own.
bool is_extension_only(std::string_view name)
{
    return name == "encoded" || name == "creator" || name == "date";
}

struct OpenEntry {
    ParsedFeedEntry entry;
    // The number of open elements including the entry itself. A direct child is applied after its
    // own name has left the stack, when m_names.size() equals this again.
    std::size_t depth { 0 };
    std::string summary;
    std::string content;
    FieldOrigins origins;
    std::unordered_set<std::string> category_set; // only once there are many, so a hostile entry stays linear

    static constexpr std::size_t CATEGORY_LINEAR_LIMIT = 16;
    bool has_category(std::string const& value) const
    {
        auto const& list = entry.categories;
        if (list.size() > CATEGORY_LINEAR_LIMIT)
            return category_set.contains(value);
        return std::find(list.begin(), list.end(), value) != list.end();
    }
    // The caller checks has_category first. Adding the 17th category copies all 17 into the set
    // and later ones join singly, so the set is complete exactly when has_category starts to use
    // it.
    void add_category(std::string value)
    {
        auto& list = entry.categories;
        list.push_back(std::move(value));
        if (list.size() == CATEGORY_LINEAR_LIMIT + 1)
            category_set.insert(list.begin(), list.end());
        else if (list.size() > CATEGORY_LINEAR_LIMIT + 1)
            category_set.insert(list.back());
    }
};

// How an element's collected text reads. Atom text constructs say it with their type; a construct that turns out to
// hold child elements (an xhtml div, or markup a hand-written feed left unescaped) collects them as markup.
enum class TextForm {
    Plain, // the text itself
    Html, // HTML source, escaped in the document (type="html")
    Markup, // HTML source rebuilt from child elements; the text between them is escaped on the way in
};

bool is_text_construct(std::string_view name)
{
    return name == "title" || name == "subtitle" || name == "summary" || name == "content" || name == "description";
}

// A missing or unknown type reads as Plain. For bodies the form decides how the pieces are
// collected; close_entry passes them through html_to_text whatever it was.
TextForm declared_text_form(FeedAttributes const& attributes)
{
    auto type = attributes.find("type");
    if (!type)
        return TextForm::Plain;
    auto lower = ascii_lower(trim_white_space(*type));
    if (lower == "html" || lower == "text/html")
        return TextForm::Html;
    if (lower == "xhtml" || lower == "application/xhtml+xml")
        return TextForm::Markup;
    return TextForm::Plain;
}

// Quotes can stay as they are, since the result is used as text between tags and the rebuilt tags
// carry no attributes.
void append_escaped_html(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
}

// Serves one document: run moves the result out at the end. Names and namespace URIs are held as
// string_views from one event to the next, so the text given to the constructor has to stay in
// place until run returns.
class FeedBuilder {
public:
    explicit FeedBuilder(std::string_view text)
        : m_reader(text)
    {
    }

    ErrorOr<ParsedFeed> run();

private:
    void collect_attributes(FeedAttributes& attributes);
    // Needs at least one open element and a slot for its depth, which run provides before
    // open_element.
    std::string& top_text() { return m_texts[m_names.size() - 1]; }
    void open_element(std::string_view name);
    // True for descendants of the collector, not for the collector itself. With the collector at
    // index 2, three open names give false and a div inside it, the fourth, gives true.
    bool inside_collector() const { return m_collector && m_names.size() > *m_collector + 1; }
    void append_text(std::string_view text);
    void append_entity(std::string_view name);
    void apply_feed_element(
        std::string_view name, std::string_view text, FeedAttributes const& attributes, TextForm form, bool own);
    void close_entry();
    // Takes the element's namespace declarations into scope at `level`; whether it is in the feed's own namespace.
    bool enter_namespaces(std::string_view qualified_name, std::size_t level);
    void leave_namespaces(std::size_t level);

    XmlReader m_reader;
    std::vector<std::string_view> m_names;
    std::vector<std::string> m_texts; // reused by depth, so buffers keep their capacity
    std::vector<TextForm> m_forms; // likewise: how the text of each open element reads
    std::optional<std::size_t> m_collector; // index of the text construct that takes its descendants as markup
    std::vector<char> m_own; // likewise: whether the element is in the feed's own namespace
    std::unordered_map<std::string_view, std::vector<std::string_view>> m_namespaces; // prefix → URIs in scope
    std::vector<std::vector<std::string_view>> m_declared; // prefixes each open level declared, reused by depth
    std::string_view m_own_namespace; // the root element's
    FieldOrigins m_feed_origins;
    std::vector<FeedAttributes> m_attributes; // likewise
    // Empty elements are not put on the stack, so they have no slot by depth and share this one.
    FeedAttributes m_empty_element_attributes;
    bool m_root_seen { false };
    ParsedFeed m_feed;
    std::optional<OpenEntry> m_entry;
};

// Every call needs a leave_namespaces for the same level, or the element's declarations would stay
// in scope for what follows. In an RSS document without a default namespace the feed's own is the
// empty one: title belongs to it, media:title does not.
bool FeedBuilder::enter_namespaces(std::string_view qualified_name, std::size_t level)
{
    if (m_declared.size() <= level)
        m_declared.resize(level + 1);
    auto& declared = m_declared[level];
    declared.clear();
    for (auto const& attribute : m_reader.attributes()) {
        if (!attribute.well_formed || attribute.repeated)
            continue;
        std::string_view prefix;
        if (attribute.name.starts_with("xmlns:"))
            prefix = attribute.name.substr(6);
        else if (attribute.name != "xmlns")
            continue;
        // The default namespace is kept under the empty prefix. Each prefix has a stack of URIs,
        // so an inner declaration hides an outer one until its element closes.
        m_namespaces[prefix].push_back(trim_white_space(attribute.raw_value));
        declared.push_back(prefix);
    }
    auto colon = qualified_name.rfind(':');
    auto prefix = colon == std::string_view::npos ? std::string_view() : qualified_name.substr(0, colon);
    auto found = m_namespaces.find(prefix);
    std::optional<std::string_view> name_space;
    // leave_namespaces pops URIs but keeps the key, so a prefix that is found may have nothing in
    // scope.
    if (found != m_namespaces.end() && !found->second.empty())
        name_space = found->second.back();
    else if (prefix.empty())
        name_space = std::string_view();
    // The root decides what counts as the feed's own, so level 0 has to be entered before any
    // other.
    if (level == 0)
        m_own_namespace = name_space.value_or(std::string_view());
    // An undeclared prefix is some extension: never the feed's own.
    return name_space && *name_space == m_own_namespace;
}

void FeedBuilder::leave_namespaces(std::size_t level)
{
    if (level >= m_declared.size())
        return;
    for (auto prefix : m_declared[level])
        m_namespaces[prefix].pop_back();
    // Cleared so that leaving the same level again pops nothing.
    m_declared[level].clear();
}

void FeedBuilder::collect_attributes(FeedAttributes& attributes)
{
    attributes.clear();
    for (auto const& attribute : m_reader.attributes()) {
        if (!attribute.well_formed)
            continue;
        // Stored by local name, so attributes that differ in their prefix alone share an entry and
        // the later value replaces the earlier.
        attributes.set(xml_local_name(attribute.name), xml_unescape_attribute_leniently(attribute.raw_value));
    }
}

// A title's text as the reader sees it: HTML forms are made plain first.
std::string title_text(std::string_view text, TextForm form)
{
    if (form == TextForm::Plain)
        return normalize_feed_text(text);
    return normalize_feed_text(html_to_text(text));
}

// Called with the element off the stack: run pops a closing element first and does not push an
// empty one. m_names is therefore the path to the parent. Values that are empty or do not parse
// are passed over without touching the field, so a later element can still fill it.
void FeedBuilder::apply_feed_element(
    std::string_view name, std::string_view text, FeedAttributes const& attributes, TextForm form, bool own)
{
    own = own || is_extension_only(name);
    if (!m_entry) {
        // Children of <feed> are applied with one name open and children of <channel> with two.
        // The title of a channel's <image> comes with three and is left out.
        if (m_names.size() != 1 && m_names.size() != 2)
            return;
        auto& origins = m_feed_origins;
        if (name == "title") {
            if (origins.may_fill(TitleField, m_feed.title.empty(), own)) {
                auto value = title_text(text, form);
                if (!value.empty()) {
                    m_feed.title = std::move(value);
                    origins.filled(TitleField, own);
                }
            }
        } else if (name == "link") {
            if (origins.may_fill(LinkField, !m_feed.link, own)) {
                if (auto link = pick_feed_link(attributes, text)) {
                    m_feed.link = std::move(link);
                    origins.filled(LinkField, own);
                }
            }
        }
        return;
    }
    auto& open = *m_entry;
    auto& entry = open.entry;
    // Atom puts the name one level deeper, in <author><name>, so this has to come before the depth
    // check. When </author> follows, its own text is just the white space around the children and
    // changes nothing.
    if (name == "name" && !m_names.empty() && m_names.back() == "author") {
        if (!entry.author)
            entry.author = normalize_feed_text(text);
    }
    // From here on direct children of the entry count; a title inside a nested group or source
    // element does not.
    if (m_names.size() != open.depth)
        return;
    auto& origins = open.origins;
    if (name == "title") {
        if (origins.may_fill(TitleField, entry.title.empty(), own)) {
            auto value = title_text(text, form);
            if (!value.empty()) {
                entry.title = std::move(value);
                origins.filled(TitleField, own);
            }
        }
    } else if (name == "link") {
        if (origins.may_fill(LinkField, !entry.link, own)) {
            if (auto link = pick_feed_link(attributes, text)) {
                entry.link = std::move(link);
                origins.filled(LinkField, own);
            }
        }
    } else if (name == "guid" || name == "id") {
        auto trimmed = trim_white_space(text);
        if (!trimmed.empty() && origins.may_fill(GuidField, entry.guid.empty(), own)) {
            entry.guid = std::string(trimmed);
            origins.filled(GuidField, own);
        }
    } else if (name == "pubDate" || name == "published" || name == "updated" || name == "date") {
        // Zero stands for no date yet. The first own date that parses stays, whichever of the four
        // names it has.
        if (origins.may_fill(DateField, entry.published_ms == 0, own)) {
            if (auto date = parse_feed_date(text)) {
                entry.published_ms = *date;
                origins.filled(DateField, own);
            }
        }
    } else if (name == "summary" || name == "description") {
        auto trimmed = trim_white_space(text);
        // A summary arriving after the content is ignored, as close_entry would prefer the content
        // anyway.
        if (!trimmed.empty() && origins.may_fill(SummaryField, open.summary.empty(), own) && open.content.empty()) {
            open.summary = std::string(trimmed);
            origins.filled(SummaryField, own);
        }
    } else if (name == "content" || name == "encoded") {
        // The last content wins, but an extension's never replaces the feed's own.
        auto trimmed = trim_white_space(text);
        // Passing true for an extension asks whether the field is empty or was filled by another
        // extension. So a second media:content can replace the first, but not the text of
        // content:encoded, which counts as own.
        if (!trimmed.empty() && (own || origins.may_fill(ContentField, open.content.empty(), true))) {
            open.content = std::string(trimmed);
            origins.filled(ContentField, own);
        }
    } else if (name == "category") {
        std::string value;
        // Atom gives the category in the term attribute, RSS in the element's text. Duplicates are
        // dropped after normalising, so " News " and "News" are one.
        if (auto term = attributes.find("term"))
            value = normalize_feed_text(*term);
        if (value.empty())
            value = normalize_feed_text(text);
        if (!value.empty() && !open.has_category(value))
            open.add_category(std::move(value));
    } else if (name == "author" || name == "creator") {
        if (origins.may_fill(AuthorField, !entry.author, own)) {
            auto value = normalize_feed_text(text);
            if (!value.empty()) {
                entry.author = std::move(value);
                origins.filled(AuthorField, own);
            }
        }
    }
}

void FeedBuilder::close_entry()
{
    // The entry is taken out and m_entry emptied before the limit is checked, so a dropped entry
    // does not stay open and collect the elements after it.
    auto open = std::move(*m_entry);
    m_entry.reset();
    // Entries past the limit are still read to their end, so an XML error further down fails the
    // whole feed.
    if (m_feed.entries.size() >= MAX_FEED_ENTRIES)
        return;
    auto& entry = open.entry;
    // Set before the key is made, because feed_guid_key falls back on the title when guid and link
    // are both missing.
    if (entry.title.empty())
        entry.title = std::string(UNTITLED_ENTRY);
    auto const& body = !open.content.empty() ? open.content : open.summary;
    entry.body_text = body.empty() ? std::string() : html_to_text(body);
    entry.guid_key = feed_guid_key(entry.guid, entry.link, entry.title, entry.published_ms);
    m_feed.entries.push_back(std::move(entry));
}

// Decides where the text of the newly opened element will go. Relies on run having stored its
// name, namespace flag and attributes at this depth.
void FeedBuilder::open_element(std::string_view name)
{
    auto index = m_names.size() - 1;
    // The slot still holds the text of the last element at this depth.
    top_text().clear();
    m_forms[index] = declared_text_form(m_attributes[index]);
    if (m_collector) {
        // Rebuilt from the local name alone, so <div class="x"> becomes <div>; enough for a
        // conversion to plain text.
        m_texts[*m_collector] += fmt::format("<{}>", name);
        return;
    }
    // An extension element neither becomes a collector nor turns its parent into one. The div of
    // an xhtml construct is unaffected, since the construct itself was made the collector before
    // the div opened.
    if (!m_own[index])
        return;
    if (is_text_construct(name) && m_forms[index] == TextForm::Markup) {
        m_collector = index;
        return;
    }
    if (index > 0 && m_own[index - 1] && is_text_construct(m_names[index - 1])) {
        // Child elements in a construct declared as text or HTML: what was collected so far becomes markup too.
        auto parent = index - 1;
        // Text gathered as Plain has to be escaped before tags join it. From "a &lt; b <b>c</b>"
        // the text so far is "a < b ", which becomes "a &lt; b " so that its < is not read as a
        // tag. The Html form is already source and stays as it is.
        if (m_forms[parent] == TextForm::Plain) {
            std::string escaped;
            append_escaped_html(escaped, m_texts[parent]);
            m_texts[parent] = std::move(escaped);
            m_forms[parent] = TextForm::Markup;
        }
        m_collector = parent;
        m_texts[parent] += fmt::format("<{}>", name);
    }
}

void FeedBuilder::append_text(std::string_view text)
{
    // With a collector, text at any depth below it goes into the collector's buffer, in document
    // order with the rebuilt tags.
    auto index = m_collector.value_or(m_names.size() - 1);
    if (m_forms[index] == TextForm::Markup)
        append_escaped_html(m_texts[index], text);
    else
        m_texts[index] += text;
}

void FeedBuilder::append_entity(std::string_view name)
{
    auto index = m_collector.value_or(m_names.size() - 1);
    if (m_forms[index] == TextForm::Plain && m_names[index] == "title" && !xml_entity_value(name)) {
        // Hand-written feeds use HTML names (&aacute;, &mdash;) they never declare; a plain title has no later HTML
        // reading to resolve them.
        if (auto characters = html_named_reference(name)) {
            m_texts[index] += *characters;
            return;
        }
    }
    if (m_forms[index] != TextForm::Markup) {
        append_xml_entity(m_texts[index], name);
        return;
    }
    // The resolved character is escaped again, so &lt; in markup ends up as &lt; and html_to_text
    // sees a character, not the start of a tag.
    if (auto value = xml_entity_value(name))
        append_escaped_html(m_texts[index], *value);
    else
        m_texts[index] += fmt::format("&{};", name); // an HTML name, which the HTML reading resolves
}

ErrorOr<ParsedFeed> FeedBuilder::run()
{
    while (true) {
        auto event = m_reader.next();
        if (!event)
            return std::unexpected(Error::message(fmt::format(
                "订阅内容不是合法 XML（第 {} 字节附近）：{}", event.error().offset, event.error().message)));
        switch (event->kind) {
        case XmlEventKind::StartElement: {
            auto name = xml_local_name(event->name);
            if (!m_root_seen) {
                m_root_seen = true;
                if (auto accepted = check_feed_root(name); !accepted)
                    return std::unexpected(Error::message(std::move(accepted).error()));
            }
            m_names.push_back(name);
            // The four vectors grow together and do not shrink, so every open element has a slot
            // in each of them.
            if (m_texts.size() < m_names.size()) {
                m_texts.resize(m_names.size());
                m_attributes.resize(m_names.size());
                m_forms.resize(m_names.size());
                m_own.resize(m_names.size());
            }
            // The order matters: open_element reads both the namespace flag and the type attribute
            // of this element.
            m_own[m_names.size() - 1] = enter_namespaces(event->name, m_names.size() - 1);
            collect_attributes(m_attributes[m_names.size() - 1]);
            open_element(name);
            // An item inside an open entry or inside collected markup starts no entry of its own.
            if (!m_entry && !inside_collector() && is_entry_element(m_names))
                m_entry = OpenEntry { {}, m_names.size(), {}, {}, {}, {} };
            break;
        }
        case XmlEventKind::EmptyElement: {
            auto name = xml_local_name(event->name);
            if (!m_root_seen) {
                m_root_seen = true;
                if (auto accepted = check_feed_root(name); !accepted)
                    return std::unexpected(Error::message(std::move(accepted).error()));
            }
            // Within markup an element such as <br/> is text for the collector and sets no field.
            if (m_collector) {
                m_texts[*m_collector] += fmt::format("<{}>", name);
                break;
            }
            // Enters at the level the element would have on the stack and leaves at once, since it
            // has no content for its declarations to cover.
            bool own = enter_namespaces(event->name, m_names.size());
            leave_namespaces(m_names.size());
            collect_attributes(m_empty_element_attributes);
            apply_feed_element(name, {}, m_empty_element_attributes, TextForm::Plain, own);
            // Pushed for a moment because is_entry_element looks at the end of the stack. An empty
            // <item/> produces no entry.
            m_names.push_back(name);
            bool opens_entry = is_entry_element(m_names);
            m_names.pop_back();
            if (opens_entry)
                m_entry.reset();
            break;
        }
        case XmlEventKind::EndElement: {
            auto name = m_names.back();
            auto index = m_names.size() - 1;
            // Done before the markup branch, because elements inside a collector entered their
            // namespaces too.
            leave_namespaces(index);
            if (inside_collector()) {
                m_texts[*m_collector] += fmt::format("</{}>", name);
                m_names.pop_back();
                break;
            }
            // The construct itself is closing: what it collected is applied below, and text goes
            // to the innermost element again.
            if (m_collector == index)
                m_collector.reset();
            m_names.pop_back();
            apply_feed_element(name, m_texts[index], m_attributes[index], m_forms[index], m_own[index]);
            if ((name == "item" || name == "entry") && m_entry)
                close_entry();
            break;
        }
        case XmlEventKind::Text:
        // CDATA is treated like text. Escaped HTML and HTML in CDATA thus give the same string in
        // a plain description.
        case XmlEventKind::CData:
            if (!m_names.empty())
                append_text(event->text);
            break;
        case XmlEventKind::EntityRef:
            if (!m_names.empty())
                append_entity(event->name);
            break;
        case XmlEventKind::Comment:
        case XmlEventKind::ProcessingInstruction:
        case XmlEventKind::DocumentType:
            break;
        case XmlEventKind::EndOfInput:
            // A document that ends with elements open is refused as a whole; the entries completed
            // so far are not returned.
            if (!m_names.empty())
                return std::unexpected(Error::message(
                    fmt::format("订阅内容不完整：还有 {} 层元素没有闭合，可能是下载被中断", m_names.size())));
            if (!m_root_seen)
                return std::unexpected(Error::message("订阅内容是空的"));
            return std::move(m_feed);
        }
    }
}

} // namespace

constexpr std::size_t ATTRIBUTE_LINEAR_LIMIT = 16;

// Up to 16 attributes are searched in order, more through m_index. Both give a position in
// m_entries, which set uses to replace a value in place.
std::optional<std::size_t> FeedAttributes::position_of(std::string_view name) const
{
    if (m_entries.size() > ATTRIBUTE_LINEAR_LIMIT) {
        auto found = m_index.find(std::string(name));
        return found == m_index.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].first == name)
            return i;
    }
    return std::nullopt;
}

void FeedAttributes::set(std::string_view name, std::string value)
{
    if (auto position = position_of(name)) {
        m_entries[*position].second = std::move(value);
        return;
    }
    m_entries.emplace_back(std::string(name), std::move(value));
    // An element with many attributes must not make every lookup linear.
    if (m_entries.size() == ATTRIBUTE_LINEAR_LIMIT + 1) {
        // The 17th attribute brings all earlier ones into the index; after that each new one is
        // added alone.
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            m_index.emplace(m_entries[i].first, i);
    } else if (m_entries.size() > ATTRIBUTE_LINEAR_LIMIT + 1) {
        m_index.emplace(m_entries.back().first, m_entries.size() - 1);
    }
}

// The view points into the stored string and is good until the attributes are next changed.
std::optional<std::string_view> FeedAttributes::find(std::string_view name) const
{
    if (auto position = position_of(name))
        return std::string_view(m_entries[*position].second);
    return std::nullopt;
}

namespace {

// Valid UTF-8 decodes to itself: the view of the input is the text, and no copy of a document of several megabytes
// is made.
std::string_view decode_as(std::string_view bytes, Encoding encoding, std::string& storage)
{
    if (encoding == Encoding::Utf8 && is_valid_utf8(bytes))
        return bytes;
    storage = decode_bytes(bytes, encoding);
    return storage;
}

enum class WideForm { Utf16Le, Utf16Be, Utf32Le, Utf32Be };

// The encoding family of a document in two- or four-byte units, told by where the zero bytes of its first
// characters stand (a UTF-32 mark, or "<" and the next ASCII character without a mark). An XML document in an
// ASCII-compatible encoding never begins with a zero byte, nor has one among its first four.
std::optional<std::pair<WideForm, std::size_t>> sniff_wide_form(std::string_view bytes)
{
    // All tests below read four bytes; a shorter input is left to the other rules.
    if (bytes.size() < 4)
        return std::nullopt;
    // char may be signed, and then 0xFE and 0xFF would not compare equal without the cast.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The second value of the pair is the length of the mark to skip: 4 here and in the next case,
    // 0 where the form was told from "<" alone. "<?" in little-endian UTF-16 is 3C 00 3F 00, while
    // "<" in little-endian UTF-32 is 3C 00 00 00.
    if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF)
        return std::pair { WideForm::Utf32Be, std::size_t { 4 } };
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0)
        return std::pair { WideForm::Utf32Le, std::size_t { 4 } };
    if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) != 0)
        return std::pair { WideForm::Utf32Be, std::size_t { 0 } };
    if (b(0) != 0 && b(1) == 0 && b(2) == 0 && b(3) == 0)
        return std::pair { WideForm::Utf32Le, std::size_t { 0 } };
    if (b(0) == 0 && b(1) != 0 && b(2) == 0 && b(3) != 0)
        return std::pair { WideForm::Utf16Be, std::size_t { 0 } };
    if (b(0) != 0 && b(1) == 0 && b(2) != 0 && b(3) == 0)
        return std::pair { WideForm::Utf16Le, std::size_t { 0 } };
    return std::nullopt;
}

std::string decode_utf32(std::string_view bytes, bool big_endian)
{
    std::string out;
    out.reserve(bytes.size() / 2);
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        char32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Takes the most significant byte first in either order. For little-endian 3C 00 00 00
            // it reads bytes 3, 2, 1, 0 and arrives at 0x3C.
            auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
            value = (value << 8) | byte;
        }
        // Surrogates and values beyond Unicode are replaced one for one, so the characters after
        // them keep their places.
        bool scalar = value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        append_utf8(out, scalar ? value : U'\uFFFD');
    }
    // One to three bytes left at the end become a single replacement character.
    if (i < bytes.size())
        append_utf8(out, U'\uFFFD');
    return out;
}

} // namespace

// Asks in a fixed order: UTF-32 form, byte order mark, UTF-16 form, the charset passed in, the XML
// declaration, then valid UTF-8 and at last GB18030. What the bytes show outranks what the labels
// claim. The result points into bytes or into storage, so both must outlive it.
std::string_view decode_feed_text_view(
    std::string_view bytes, std::optional<std::string_view> charset, std::string& storage)
{
    // Four-byte forms first: FF FE 00 00 is a UTF-32 mark, not a UTF-16 one followed by a zero character.
    if (auto wide = sniff_wide_form(bytes);
        wide && (wide->first == WideForm::Utf32Le || wide->first == WideForm::Utf32Be)) {
        storage = decode_utf32(bytes.substr(wide->second), wide->first == WideForm::Utf32Be);
        return storage;
    }
    if (auto mark = sniff_byte_order_mark(bytes))
        return decode_as(bytes.substr(mark->second), mark->first, storage);
    // UTF-32 has returned above, so anything other than Utf16Le is Utf16Be here.
    if (auto wide = sniff_wide_form(bytes))
        return decode_as(bytes, wide->first == WideForm::Utf16Le ? Encoding::Utf16Le : Encoding::Utf16Be, storage);
    bool consult_declaration = true;
    if (charset) {
        auto label = trim_white_space(*charset);
        if (!label.empty()) {
            if (auto encoding = encoding_for_label(label))
                return decode_as(bytes, *encoding, storage);
            // A charset that is named but unknown also rules out the declaration and leads
            // straight to the UTF-8 test; a blank one counts as not given.
            consult_declaration = false;
        }
    }
    if (consult_declaration) {
        if (auto encoding = declared_encoding(bytes))
            return decode_as(bytes, *encoding, storage);
    }
    if (is_valid_utf8(bytes))
        return bytes;
    storage = decode_bytes(bytes, Encoding::Gb18030);
    return storage;
}

std::string decode_feed_text(std::string_view bytes, std::optional<std::string_view> charset)
{
    std::string storage;
    auto text = decode_feed_text_view(bytes, charset, storage);
    // A view starting at storage covers all of it, so the string can be returned as it is;
    // otherwise the view lies in the caller's bytes and is copied.
    if (text.data() == storage.data())
        return storage;
    return std::string(text);
}

ErrorOr<ParsedFeed> parse_feed(std::string_view bytes, std::optional<std::string_view> charset)
{
    // Declared ahead of the view and the builder, which may both read from it until run returns.
    std::string storage;
    auto const text = decode_feed_text_view(bytes, charset, storage);
    return FeedBuilder(text).run();
}

// Compared in lower case and without a prefix, so <RSS> passes and <rdf:RDF> gets the message
// about RSS 1.0. The namespace is not looked at.
Result<void> check_feed_root(std::string_view local_name)
{
    auto lower = ascii_lower(local_name);
    if (lower == "rss" || lower == "feed")
        return {};
    if (lower == "rdf")
        return fail("这是 RSS 1.0（RDF）格式，暂不支持；请改用该站的 RSS 2.0 或 Atom 地址");
    if (lower == "html")
        return fail(fmt::format("这个地址返回的是网页而不是订阅源（根元素 <{}>）。请在站点上找到 RSS / Atom "
                                "链接，通常形如 /feed 或 /rss.xml",
            local_name));
    return fail(fmt::format("这不是订阅源：根元素是 <{}>，只接受 RSS 2.0（<rss>）或 Atom（<feed>）", local_name));
}

// The parent matters as well as the name: an <item> directly under <rss> or deeper inside another
// element is not an entry. Unlike the root check, this compares with case.
bool is_entry_element(std::span<std::string_view const> names)
{
    if (names.size() < 2)
        return false;
    auto top = names[names.size() - 1];
    auto below = names[names.size() - 2];
    return (top == "item" || top == "entry") && (below == "channel" || below == "feed");
}

std::optional<std::string> pick_feed_link(FeedAttributes const& attributes, std::string_view text)
{
    if (auto href = attributes.find("href")) {
        // rel="self" or "enclosure" gives no link, which leaves the field free for a later one. A
        // missing or empty rel counts as alternate.
        if (auto rel = attributes.find("rel"); rel && !rel->empty() && *rel != "alternate")
            return std::nullopt;
        auto trimmed = trim_white_space(*href);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    auto trimmed = trim_white_space(text);
    // Reached without an href or with a blank one. Text with a space inside is taken for prose,
    // not an address.
    if (trimmed.empty() || trimmed.find(' ') != std::string_view::npos)
        return std::nullopt;
    return std::string(trimmed);
}

std::string normalize_feed_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        char32_t code_point = next_scalar(text, offset);
        if (is_white_space(code_point)) {
            // The space is owed until the next visible character, so none is written at the end: "
            // a \n b " gives "a b".
            in_space = true;
            continue;
        }
        if (in_space && !out.empty())
            out += ' ';
        in_space = false;
        out.append(text.substr(start, offset - start));
    }
    return out;
}

// Counts characters, not bytes, so the cut does not split a UTF-8 sequence.
std::string truncate_chars(std::string_view text, std::size_t max_chars)
{
    return std::string(text.substr(0, byte_offset_of_scalar(text, max_chars)));
}

// The first of guid, link, and title with date that is present makes the key. The prefixes g:, u:
// and t: keep a guid from matching a link with the same text.
std::string feed_guid_key(
    std::string_view guid, std::optional<std::string> const& link, std::string_view title, std::int64_t published_ms)
{
    std::string key;
    auto trimmed_guid = trim_white_space(guid);
    auto trimmed_link = link ? trim_white_space(*link) : std::string_view();
    if (!trimmed_guid.empty()) {
        key = fmt::format("g:{}", trimmed_guid);
    } else if (!trimmed_link.empty()) {
        std::string normalized(trimmed_link);
        if (auto url = Url::parse(trimmed_link)) {
            normalized = url->serialize(true);
            auto chars = scalar_count(normalized);
            while (normalized.ends_with('/') && chars > 10) {
                normalized.pop_back();
                --chars;
            }
        }
        key = fmt::format("u:{}", normalized);
    } else {
        key = fmt::format("t:{}:{}", normalize_feed_text(title), published_ms);
    }
    // Cut last, so the limit includes the prefix.
    return truncate_chars(key, MAX_GUID_KEY_CHARS);
}

} // namespace Quill
