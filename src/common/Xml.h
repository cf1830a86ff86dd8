#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Quill {

// A streaming (pull) XML reader over text that is already UTF-8. It builds no tree and copies nothing: names and
// texts are views into the input. It is well-formed where feeds and packages need it to be (every end tag must match
// its start tag, markup must be closed) and lenient elsewhere: a document type declaration is skipped and never
// consulted, so no entity is ever expanded from it, and references are reported as events for the caller to resolve
// (unknown ones such as &nbsp; pass through as their name). It never touches files or the network.

enum class XmlEventKind {
    StartElement,
    EndElement,
    EmptyElement, // <name/>: no matching EndElement follows
    Text, // character data between markup, without references
    CData, // the content of <![CDATA[…]]>, unchanged
    EntityRef, // &name; or &#…; — `name` is what stands between "&" and ";"
    Comment,
    ProcessingInstruction, // also the XML declaration
    DocumentType,
    EndOfInput,
};

struct XmlAttribute {
    std::string_view name; // qualified name as written
    std::string_view raw_value; // between the quotes, references not resolved
    bool well_formed { true }; // false: no "=", no quotes around the value
    bool repeated { false }; // an earlier attribute of the same element has exactly this name
};

struct XmlEvent {
    XmlEventKind kind { XmlEventKind::EndOfInput };
    std::size_t offset { 0 }; // byte offset in the input where the event's text or markup begins
    std::string_view name; // element name, entity name, processing-instruction target
    std::string_view text; // text, CDATA content, comment content, processing-instruction data
};

// What one document may make the reader (and the callers that keep something per open element or per attribute)
// hold, far above real feeds, packages and office files: elements open at once, and attributes of one element. A
// document past either is an error at that point.
inline constexpr std::size_t XML_MAX_DEPTH = 1024;
inline constexpr std::size_t XML_MAX_ATTRIBUTES = 1024;

struct XmlError {
    std::size_t offset { 0 };
    std::string message;
};

class XmlReader {
public:
    explicit XmlReader(std::string_view text);

    // The next event; after EndOfInput every call answers EndOfInput again. An error is final.
    std::expected<XmlEvent, XmlError> next();

    // The attributes of the last StartElement or EmptyElement, valid until the next call of next().
    std::span<XmlAttribute const> attributes() const { return m_attributes; }

    // Number of elements opened and not yet closed (an EmptyElement is never counted).
    std::size_t depth() const { return m_open.size(); }
    std::size_t offset() const { return m_position; }

private:
    std::expected<XmlEvent, XmlError> read_markup();
    std::expected<XmlEvent, XmlError> read_reference();
    std::expected<XmlEvent, XmlError> read_tag();
    std::expected<XmlEvent, XmlError> read_end_tag();
    std::expected<XmlEvent, XmlError> read_bang();
    XmlError error_at(std::size_t offset, std::string message);
    // The offset of the first `c` at or after the current position (the input's size when there is none).
    std::size_t next_occurrence(char c, std::size_t& cached);

    static constexpr std::size_t NOT_SEARCHED = static_cast<std::size_t>(-1);

    std::string_view m_text;
    std::size_t m_position { 0 };
    std::vector<std::string_view> m_open;
    std::vector<XmlAttribute> m_attributes;
    std::unordered_set<std::string_view> m_attribute_names; // only for elements with many attributes
    std::optional<XmlError> m_error;
    std::size_t m_next_markup { NOT_SEARCHED }; // where the next "<" was found, reused until the position passes it
    std::size_t m_next_reference { NOT_SEARCHED }; // likewise for "&"
};

// The part after the last ":" (dc:creator → creator).
std::string_view xml_local_name(std::string_view qualified_name);

// The five predefined entities and numeric character references that name a Unicode scalar value (an optional "+"
// after "#" or "#x" is accepted); nothing for any other name.
std::optional<std::string> xml_entity_value(std::string_view name);

// The entity's text, or "&name;" unchanged when it is not one of those (so HTML entities reach HTML handling).
std::string resolve_xml_entity(std::string_view name);

// Appends what resolve_xml_entity gives, without a temporary for the common entities.
void append_xml_entity(std::string& out, std::string_view name);

// An attribute value normalised as XML prescribes: references resolved, tab, line feed and carriage return turned
// into spaces. Nothing when it holds a reference that cannot be resolved or a stray "&".
std::optional<std::string> xml_unescape_attribute(std::string_view raw_value);

// The same normalisation for values written by hand, where a bare "&" is common (URLs with queries): a "&" that
// does not start a reference to one of the five predefined entities or a character is kept as written, so
// "?a=1&b=2" stays itself and "&eacute;" stays "&eacute;" for HTML handling. With `html_names`, names of the HTML
// table are resolved too (for titles, which no HTML reading follows). Never fails.
std::string xml_unescape_attribute_leniently(std::string_view raw_value, bool html_names = false);

} // namespace Quill
