/*
 * Splits XML text into events, one per call of XmlReader::next, and turns references into
 * characters through separate functions. next looks at the character under m_position and hands
 * markup and references to other methods, which move the position past what they read. Start tags
 * push their name on m_open and end tags must match its top, while m_attributes holds what the
 * latest tag carried. Names and values leave the reader undecoded, so the caller resolves them
 * afterwards. The first error ends the stream for good.
 */
#include "common/Xml.h"

#include "common/TextShape.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace Quill {

namespace {

// Counts the characters between "&" and ";". The reader and the lenient unescaping stop looking
// after this many, so a lone "&" costs a bounded scan.
constexpr std::size_t MAX_REFERENCE_LENGTH = 64;

bool is_xml_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(char c)
{
    // The bytes of multi-byte UTF-8 characters all count as name characters, so international
    // names pass without being decoded. The cast matters because char may be signed.
    auto byte = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || byte >= 0x80;
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<char32_t> numeric_reference(std::string_view digits)
{
    return parse_numeric_character_reference(digits);
}

} // namespace

// Keeps a view of the text without copying it, so the text must outlive the reader.
XmlReader::XmlReader(std::string_view text)
    : m_text(text)
{
}

// Records the failure and moves to the end of the input. next checks m_error first and repeats it,
// so reading cannot resume after a malformed piece.
XmlError XmlReader::error_at(std::size_t offset, std::string message)
{
    m_error = XmlError { offset, std::move(message) };
    m_position = m_text.size();
    return *m_error;
}

std::expected<XmlEvent, XmlError> XmlReader::next()
{
    if (m_error)
        return std::unexpected(*m_error);
    // Attributes belong to one event: the caller has to take what it needs before asking for the
    // next.
    m_attributes.clear();
    if (m_position >= m_text.size())
        return XmlEvent { XmlEventKind::EndOfInput, m_text.size(), {}, {} };
    char c = m_text[m_position];
    if (c == '<')
        return read_markup();
    if (c == '&')
        return read_reference();
    // Character data up to the next markup or reference, whichever comes first: searching the whole rest of the
    // input for "<" before looking for "&" would make text dense with references quadratic.
    auto end = std::min(next_occurrence('<', m_next_markup), next_occurrence('&', m_next_reference));
    // The run holds at least one character, since "<" and "&" were handled above. "a&amp;b"
    // arrives as text "a", reference "amp" and text "b".
    XmlEvent event { XmlEventKind::Text, m_position, {}, m_text.substr(m_position, end - m_position) };
    m_position = end;
    return event;
}

std::size_t XmlReader::next_occurrence(char c, std::size_t& cached)
{
    // The input only moves forward, so the first occurrence found at or after an earlier position is still the
    // first one while the position has not passed it.
    if (cached != NOT_SEARCHED && cached >= m_position)
        return cached;
    auto const* found
        = static_cast<char const*>(std::memchr(m_text.data() + m_position, c, m_text.size() - m_position));
    // Storing the text size for no match keeps the cached answer valid to the end, so the rest is
    // not searched again.
    cached = found ? static_cast<std::size_t>(found - m_text.data()) : m_text.size();
    return cached;
}

std::expected<XmlEvent, XmlError> XmlReader::read_reference()
{
    std::size_t start = m_position;
    std::size_t limit = std::min(m_text.size(), start + 1 + MAX_REFERENCE_LENGTH + 1);
    std::size_t end = start + 1;
    while (end < limit && m_text[end] != ';' && m_text[end] != '&' && m_text[end] != '<' && !is_xml_space(m_text[end]))
        ++end;
    // A blank, another "&", a "<" or the limit before ";" is an error, and so is the empty "&;".
    // The last test also makes name.front() below valid.
    if (end >= limit || m_text[end] != ';' || end == start + 1)
        return std::unexpected(error_at(start, "“&” 之后不是以 “;” 结束的实体引用"));
    auto name = m_text.substr(start + 1, end - start - 1);
    // Just the first character is checked and the name is not looked up: an unknown entity still
    // becomes an event, left to the caller.
    if (name.front() != '#' && !is_name_start(name.front()))
        return std::unexpected(error_at(start, fmt::format("实体引用 &{}; 的名称不合法", name)));
    m_position = end + 1;
    return XmlEvent { XmlEventKind::EntityRef, start, name, {} };
}

// Chooses the method by the character after "<" and handles processing instructions itself. The
// length check lets the methods it calls read that character without a test of their own.
std::expected<XmlEvent, XmlError> XmlReader::read_markup()
{
    std::size_t start = m_position;
    if (start + 1 >= m_text.size())
        return std::unexpected(error_at(start, "标签没有结束"));
    char c = m_text[start + 1];
    if (c == '/')
        return read_end_tag();
    if (c == '!')
        return read_bang();
    if (c == '?') {
        // Searching after "<?" keeps the question mark of "<?>" from serving as both opening and
        // end.
        auto end = m_text.find("?>", start + 2);
        if (end == std::string_view::npos)
            return std::unexpected(error_at(start, "处理指令没有结束"));
        auto body = m_text.substr(start + 2, end - start - 2);
        std::size_t name_end = 0;
        while (name_end < body.size() && !is_xml_space(body[name_end]))
            ++name_end;
        if (name_end == 0)
            return std::unexpected(error_at(start, "处理指令缺少名称"));
        auto data = body.substr(name_end);
        while (!data.empty() && is_xml_space(data.front()))
            data.remove_prefix(1);
        m_position = end + 2;
        return XmlEvent { XmlEventKind::ProcessingInstruction, start, body.substr(0, name_end), data };
    }
    return read_tag();
}

std::expected<XmlEvent, XmlError> XmlReader::read_bang()
{
    std::size_t start = m_position;
    auto rest = m_text.substr(start);
    if (rest.starts_with("<!--")) {
        auto end = m_text.find("-->", start + 4);
        if (end == std::string_view::npos)
            return std::unexpected(error_at(start, "注释没有结束"));
        m_position = end + 3;
        return XmlEvent { XmlEventKind::Comment, start, {}, m_text.substr(start + 4, end - start - 4) };
    }
    if (rest.starts_with("<![CDATA[")) {
        auto end = m_text.find("]]>", start + 9);
        if (end == std::string_view::npos)
            return std::unexpected(error_at(start, "CDATA 段没有结束"));
        m_position = end + 3;
        return XmlEvent { XmlEventKind::CData, start, {}, m_text.substr(start + 9, end - start - 9) };
    }
    if (rest.size() >= 9 && equals_ignoring_ascii_case(rest.substr(2, 7), "DOCTYPE")) {
        // Skipped as a whole, internal subset included; quoted literals and comments may hold ">" or "]".
        std::size_t i = start + 9;
        // Depth of square brackets; a ">" ends the declaration at depth 0. In <!DOCTYPE a
        // [<!ENTITY b "]>">]> the "[" raises it to 1, the quoted "]>" is skipped, the next ">" is
        // passed over, "]" brings it back to 0 and the last ">" ends it.
        int brackets = 0;
        while (i < m_text.size()) {
            char c = m_text[i];
            if (c == '"' || c == '\'') {
                auto close = m_text.find(c, i + 1);
                if (close == std::string_view::npos)
                    break;
                i = close + 1;
                continue;
            }
            if (c == '<' && m_text.substr(i).starts_with("<!--")) {
                auto close = m_text.find("-->", i + 4);
                if (close == std::string_view::npos)
                    break;
                i = close + 3;
                continue;
            }
            if (c == '[')
                ++brackets;
            else if (c == ']' && brackets > 0)
                --brackets;
            else if (c == '>' && brackets == 0) {
                m_position = i + 1;
                return XmlEvent { XmlEventKind::DocumentType, start, {}, m_text.substr(start + 9, i - start - 9) };
            }
            ++i;
        }
        return std::unexpected(error_at(start, "文档类型声明没有结束"));
    }
    return std::unexpected(error_at(start, "“<!” 之后既不是注释、CDATA 段也不是文档类型声明"));
}

// Reads a closing tag and pops the element it ends. Blanks may follow the name but not precede it,
// where they leave the name empty and the tag malformed.
std::expected<XmlEvent, XmlError> XmlReader::read_end_tag()
{
    std::size_t start = m_position;
    std::size_t i = start + 2;
    std::size_t name_start = i;
    while (i < m_text.size() && is_name_char(m_text[i]))
        ++i;
    auto name = m_text.substr(name_start, i - name_start);
    while (i < m_text.size() && is_xml_space(m_text[i]))
        ++i;
    if (i >= m_text.size())
        return std::unexpected(error_at(start, "标签没有结束"));
    if (m_text[i] != '>' || name.empty() || !is_name_start(name.front()))
        return std::unexpected(error_at(start, "结束标签格式错误"));
    if (m_open.empty())
        return std::unexpected(error_at(start, fmt::format("结束标签 </{}> 没有对应的开始标签", name)));
    // Names are compared byte for byte, prefix and letter case included, with the innermost open
    // element, so elements must nest properly.
    if (m_open.back() != name)
        return std::unexpected(
            error_at(start, fmt::format("结束标签 </{}> 与开始标签 <{}> 不匹配", name, m_open.back())));
    m_open.pop_back();
    m_position = i + 1;
    return XmlEvent { XmlEventKind::EndElement, start, name, {} };
}

// Reads a start or empty-element tag, filling m_attributes on the way. Mistakes within an
// attribute are mostly marked on it instead of failing, so the caller can decide; an unfinished
// tag, a "<" outside quotes or an exceeded limit is an error.
std::expected<XmlEvent, XmlError> XmlReader::read_tag()
{
    std::size_t start = m_position;
    std::size_t i = start + 1;
    if (!is_name_start(m_text[i]))
        return std::unexpected(error_at(start, "“<” 之后不是合法的元素名"));
    while (i < m_text.size() && is_name_char(m_text[i]))
        ++i;
    auto name = m_text.substr(start + 1, i - start - 1);
    auto const size = m_text.size();
    while (true) {
        while (i < size && is_xml_space(m_text[i]))
            ++i;
        if (i >= size)
            return std::unexpected(error_at(start, "标签没有结束"));
        char c = m_text[i];
        if (c == '>') {
            // Checked before the push, so m_open holds at most XML_MAX_DEPTH names. Empty elements
            // are not pushed and do not count.
            if (m_open.size() >= XML_MAX_DEPTH)
                return std::unexpected(error_at(start, fmt::format("元素嵌套超过 {} 层", XML_MAX_DEPTH)));
            m_open.push_back(name);
            m_position = i + 1;
            return XmlEvent { XmlEventKind::StartElement, start, name, {} };
        }
        if (c == '/') {
            if (i + 1 >= size)
                return std::unexpected(error_at(start, "标签没有结束"));
            if (m_text[i + 1] != '>')
                return std::unexpected(error_at(i, "“/” 之后应为 “>”"));
            m_position = i + 2;
            return XmlEvent { XmlEventKind::EmptyElement, start, name, {} };
        }
        if (c == '<')
            return std::unexpected(error_at(i, fmt::format("标签 <{}> 中出现了 “<”", name)));
        if (m_attributes.size() >= XML_MAX_ATTRIBUTES)
            return std::unexpected(error_at(start, fmt::format("一个元素的属性超过 {} 个", XML_MAX_ATTRIBUTES)));
        // One attribute. A malformed one is kept, marked, and reading goes on at a point that stays in step
        // with the quotes.
        XmlAttribute attribute;
        std::size_t name_start = i;
        while (i < size && !is_xml_space(m_text[i]) && m_text[i] != '=' && m_text[i] != '>' && m_text[i] != '/'
            && m_text[i] != '<' && m_text[i] != '"' && m_text[i] != '\'')
            ++i;
        attribute.name = m_text.substr(name_start, i - name_start);
        if (attribute.name.empty() || !is_name_start(attribute.name.front()))
            attribute.well_formed = false;
        std::size_t after_name = i;
        while (i < size && is_xml_space(m_text[i]))
            ++i;
        if (i < size && m_text[i] == '=') {
            ++i;
            while (i < size && is_xml_space(m_text[i]))
                ++i;
            if (i < size && (m_text[i] == '"' || m_text[i] == '\'')) {
                char quote = m_text[i];
                // The same quote must close the value, so ">", "<" and the other quote may stand
                // inside it.
                auto close = m_text.find(quote, i + 1);
                if (close == std::string_view::npos)
                    return std::unexpected(error_at(start, "标签没有结束"));
                attribute.raw_value = m_text.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                attribute.well_formed = false;
                // An unquoted value runs to a blank, ">" or "<". A slash belongs to it, so b=c/>
                // gives the value "c/" and then a start tag.
                std::size_t value_start = i;
                while (i < size && !is_xml_space(m_text[i]) && m_text[i] != '>' && m_text[i] != '<')
                    ++i;
                attribute.raw_value = m_text.substr(value_start, i - value_start);
            }
        } else {
            // Without "=" the name stands alone, and reading goes back to just behind it, before
            // the blanks skipped in the search.
            attribute.well_formed = false;
            i = after_name;
            // With an empty name i has not moved, so something must be consumed here or the loop
            // would not end. In <a "b c" d="1"> the quoted run becomes a nameless malformed
            // attribute and d is read as usual.
            if (attribute.name.empty()) {
                // A stray quote or character that starts no name: step over it (a quoted run as a whole).
                if (m_text[i] == '"' || m_text[i] == '\'') {
                    auto close = m_text.find(m_text[i], i + 1);
                    if (close == std::string_view::npos)
                        return std::unexpected(error_at(start, "标签没有结束"));
                    i = close + 1;
                } else if (m_text[i] == '=') {
                    ++i;
                }
            }
        }
        // A linear search is quickest for the usual handful; a hostile tag with thousands of attributes must not
        // make it quadratic.
        constexpr std::size_t LINEAR_LIMIT = 16;
        // Attributes 1 to 16 are compared with the earlier ones directly. The 17th finds sixteen
        // stored and copies their names into the set; from then on each new name is inserted too,
        // which keeps the set complete.
        if (m_attributes.size() < LINEAR_LIMIT) {
            for (auto const& earlier : m_attributes) {
                if (earlier.name == attribute.name) {
                    attribute.repeated = true;
                    break;
                }
            }
        } else {
            if (m_attributes.size() == LINEAR_LIMIT) {
                m_attribute_names.clear();
                for (auto const& earlier : m_attributes)
                    m_attribute_names.insert(earlier.name);
            }
            attribute.repeated = !m_attribute_names.insert(attribute.name).second;
        }
        m_attributes.push_back(attribute);
    }
}

// Cuts after the last colon: "a:b" gives "b", and "a:" gives an empty view.
std::string_view xml_local_name(std::string_view qualified_name)
{
    auto colon = qualified_name.rfind(':');
    return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

// Resolves the five names XML predefines and numeric references. Other names, and numbers the
// parser refuses, give nullopt, which the callers treat in their own ways.
std::optional<std::string> xml_entity_value(std::string_view name)
{
    if (name == "quot")
        return "\"";
    if (name == "apos")
        return "'";
    if (name == "amp")
        return "&";
    if (name == "lt")
        return "<";
    if (name == "gt")
        return ">";
    if (name.starts_with('#')) {
        if (auto code_point = numeric_reference(name.substr(1))) {
            std::string out;
            append_utf8(out, *code_point);
            return out;
        }
    }
    return std::nullopt;
}

// An unresolved reference is written back as it stood, so "nbsp" yields "&nbsp;" and no text is
// lost.
std::string resolve_xml_entity(std::string_view name)
{
    if (auto value = xml_entity_value(name))
        return std::move(*value);
    std::string out;
    out.reserve(name.size() + 2);
    out += '&';
    out += name;
    out += ';';
    return out;
}

void append_xml_entity(std::string& out, std::string_view name)
{
    if (name == "amp")
        out += '&';
    else if (name == "lt")
        out += '<';
    else if (name == "gt")
        out += '>';
    else if (name == "quot")
        out += '"';
    else if (name == "apos")
        out += '\'';
    else
        out += resolve_xml_entity(name);
}

// The strict form: one unfinished or unknown reference makes the whole result nullopt.
std::optional<std::string> xml_unescape_attribute(std::string_view raw_value)
{
    std::string out;
    out.reserve(raw_value.size());
    for (std::size_t i = 0; i < raw_value.size(); ++i) {
        char c = raw_value[i];
        if (c == '&') {
            auto end = raw_value.find(';', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            auto value = xml_entity_value(raw_value.substr(i + 1, end - i - 1));
            if (!value)
                return std::nullopt;
            out += *value;
            i = end;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            // Literal tabs and line ends become one space each, so a CR LF pair gives two.
            // Characters that come from a reference are appended above unchanged.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The lenient form has no failure result: a "&" that starts no known reference stays, and reading
// goes on right after it. In "&x&lt;" the first lookup tries "x&lt" and finds nothing, so "&" and
// "x" are copied before "&lt;" becomes "<".
std::string xml_unescape_attribute_leniently(std::string_view raw_value, bool html_names)
{
    std::string out;
    out.reserve(raw_value.size());
    for (std::size_t i = 0; i < raw_value.size(); ++i) {
        char c = raw_value[i];
        if (c == '&') {
            // Only a short run up to ";" can be a reference; looking no further keeps a long value linear.
            auto window = raw_value.substr(i + 1, MAX_REFERENCE_LENGTH + 1);
            auto end = window.find(';');
            if (end != std::string_view::npos) {
                auto name = window.substr(0, end);
                if (auto value = xml_entity_value(name)) {
                    out += *value;
                    // end counts from the character after "&". For "&lt;x" at i = 0, end is 2, i
                    // becomes 3, the ";", and the loop's increment moves on to "x".
                    i += end + 1;
                    continue;
                }
                if (auto characters = html_names ? html_named_reference(name) : std::nullopt) {
                    out += *characters;
                    i += end + 1;
                    continue;
                }
            }
            out += '&';
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace Quill
