#include "common/Xml.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include <gtest/gtest.h>

using namespace Quill;

namespace {

struct Seen {
    XmlEventKind kind;
    std::size_t offset;
    std::string name;
    std::string text;
    bool operator==(Seen const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Seen const& seen)
{
    return out << static_cast<int>(seen.kind) << "@" << seen.offset << " " << seen.name << " [" << seen.text << "]";
}

std::vector<Seen> events_of(std::string_view text, std::string* error = nullptr)
{
    XmlReader reader(text);
    std::vector<Seen> seen;
    while (true) {
        auto event = reader.next();
        if (!event) {
            if (error)
                *error = std::to_string(event.error().offset) + ":" + event.error().message;
            return seen;
        }
        seen.push_back({ event->kind, event->offset, std::string(event->name), std::string(event->text) });
        if (event->kind == XmlEventKind::EndOfInput)
            return seen;
    }
}

} // namespace

TEST(XmlReader, EventsCarryByteOffsets)
{
    std::string_view const text = "<?xml version=\"1.0\"?>\n" // 0
                                  "<!DOCTYPE r [<!ENTITY e \"a>b]\"><!-- ] > -->]>" // 22
                                  "<r a='1'>x&amp;&nbsp;&#x4E2D;<![CDATA[<i>]]>" // 67
                                  "<!--c--><e/><?pi d?></r>";
    std::vector<Seen> const expected = {
        { XmlEventKind::ProcessingInstruction, 0, "xml", "version=\"1.0\"" },
        { XmlEventKind::Text, 21, "", "\n" },
        { XmlEventKind::DocumentType, 22, "", " r [<!ENTITY e \"a>b]\"><!-- ] > -->]" },
        { XmlEventKind::StartElement, 67, "r", "" },
        { XmlEventKind::Text, 76, "", "x" },
        { XmlEventKind::EntityRef, 77, "amp", "" },
        { XmlEventKind::EntityRef, 82, "nbsp", "" },
        { XmlEventKind::EntityRef, 88, "#x4E2D", "" },
        { XmlEventKind::CData, 96, "", "<i>" },
        { XmlEventKind::Comment, 111, "", "c" },
        { XmlEventKind::EmptyElement, 119, "e", "" },
        { XmlEventKind::ProcessingInstruction, 123, "pi", "d" },
        { XmlEventKind::EndElement, 131, "r", "" },
        { XmlEventKind::EndOfInput, text.size(), "", "" },
    };
    std::string error;
    EXPECT_EQ(events_of(text, &error), expected);
    EXPECT_EQ(error, "");
}

TEST(XmlReader, MalformedInputFailsWithPosition)
{
    struct Case {
        char const* text;
        char const* error;
    };
    Case const cases[] = {
        { "<a><b></a>", "6:结束标签 </a> 与开始标签 <b> 不匹配" },
        { "<a></a></b>", "7:结束标签 </b> 没有对应的开始标签" },
        { "<a><b", "3:标签没有结束" },
        { "<a x=\"1>", "0:标签没有结束" },
        { "<a>AT&T</a>", "5:“&” 之后不是以 “;” 结束的实体引用" },
        { "<a>1 < 2</a>", "5:“<” 之后不是合法的元素名" },
        { "<a><!-- x", "3:注释没有结束" },
        { "<a><![CDATA[x", "3:CDATA 段没有结束" },
        { "<?xml x", "0:处理指令没有结束" },
        { "<!DOCTYPE a [", "0:文档类型声明没有结束" },
        { "<a></a x>", "3:结束标签格式错误" },
        { "<a/ >", "2:“/” 之后应为 “>”" },
    };
    for (auto const& c : cases) {
        std::string error;
        events_of(c.text, &error);
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(XmlReader, ErrorIsFinalAndUnclosedElementsAreCounted)
{
    XmlReader reader("<a><b>text");
    std::size_t events = 0;
    while (reader.next()->kind != XmlEventKind::EndOfInput)
        ++events;
    EXPECT_EQ(events, 3u);
    EXPECT_EQ(reader.depth(), 2u);

    XmlReader broken("<a></b><a/>");
    ASSERT_TRUE(broken.next());
    EXPECT_FALSE(broken.next());
    EXPECT_FALSE(broken.next());
}

TEST(XmlReader, AttributesAreMarkedNotDropped)
{
    XmlReader reader("<o a=\"1\" b='x&amp;y' a=\"2\" c=bare d e = \"spaced\"/>");
    auto event = reader.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, XmlEventKind::EmptyElement);
    auto attributes = reader.attributes();
    ASSERT_EQ(attributes.size(), 6u);
    struct Expected {
        char const* name;
        char const* raw;
        bool well_formed;
        bool repeated;
    };
    Expected const expected[] = { { "a", "1", true, false }, { "b", "x&amp;y", true, false }, { "a", "2", true, true },
        { "c", "bare", false, false }, { "d", "", false, false }, { "e", "spaced", true, false } };
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        EXPECT_EQ(attributes[i].name, expected[i].name) << i;
        EXPECT_EQ(attributes[i].raw_value, expected[i].raw) << i;
        EXPECT_EQ(attributes[i].well_formed, expected[i].well_formed) << i;
        EXPECT_EQ(attributes[i].repeated, expected[i].repeated) << i;
    }
    EXPECT_EQ(reader.next()->kind, XmlEventKind::EndOfInput);
}

TEST(XmlReader, DocumentTypeNeverExpandsEntities)
{
    // The classic entity bomb: the reader reports the reference and nothing grows.
    std::string_view const text = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                                  "<r>&b;</r>";
    auto events = events_of(text);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].kind, XmlEventKind::EntityRef);
    EXPECT_EQ(events[2].name, "b");
    EXPECT_EQ(resolve_xml_entity("b"), "&b;");
}

TEST(XmlReader, NestingAndAttributesStopAtTheirLimits)
{
    // What a caller keeps per open element or per attribute stays small beside the document: one level or one
    // attribute past the limit fails where its tag starts.
    auto read_all = [](std::string const& text, std::size_t& max_depth) -> std::optional<XmlError> {
        XmlReader reader(text);
        max_depth = 0;
        while (true) {
            auto event = reader.next();
            if (!event)
                return event.error();
            if (event->kind == XmlEventKind::EndOfInput)
                return std::nullopt;
            max_depth = std::max(max_depth, reader.depth());
        }
    };
    auto nested = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i)
            text += "<d>";
        for (std::size_t i = 0; i < levels; ++i)
            text += "</d>";
        return text;
    };
    auto attributed = [](std::size_t count) {
        std::string text = "<e";
        for (std::size_t i = 0; i < count; ++i)
            text += fmt::format(" a{}='{}'", i, i);
        return text + "/>";
    };
    std::size_t depth = 0;
    EXPECT_FALSE(read_all(nested(XML_MAX_DEPTH), depth));
    EXPECT_EQ(depth, XML_MAX_DEPTH);
    auto too_deep = read_all(nested(XML_MAX_DEPTH + 1), depth);
    ASSERT_TRUE(too_deep);
    EXPECT_EQ(too_deep->offset, 3 * XML_MAX_DEPTH);
    EXPECT_EQ(too_deep->message, "元素嵌套超过 1024 层");
    // A hostile document of a million levels fails as soon, whatever its size.
    EXPECT_TRUE(read_all(nested(1'000'000), depth));
    EXPECT_EQ(depth, XML_MAX_DEPTH);

    EXPECT_FALSE(read_all(attributed(XML_MAX_ATTRIBUTES), depth));
    auto too_many = read_all(attributed(XML_MAX_ATTRIBUTES + 1), depth);
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->offset, 0u);
    EXPECT_EQ(too_many->message, "一个元素的属性超过 1024 个");
}

TEST(XmlEntities, Resolve)
{
    struct Case {
        char const* name;
        char const* text;
    };
    Case const cases[] = {
        { "quot", "\"" },
        { "apos", "'" },
        { "amp", "&" },
        { "lt", "<" },
        { "gt", ">" },
        { "#x4E2D", "中" },
        { "#X4e2d", "中" },
        { "#20013", "中" },
        { "#+65", "A" },
        { "#x+41", "A" },
        { "#x10FFFF", "\U0010FFFF" },
        { "#1", "\x01" }, // a control character XML 1.0 forbids still names a scalar value
        { "#x110000", "&#x110000;" },
        { "#xD800", "&#xD800;" },
        { "#", "&#;" },
        { "#12a", "&#12a;" },
        { "nbsp", "&nbsp;" },
        { "AMP", "&AMP;" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve_xml_entity(c.name), c.text) << c.name;
    EXPECT_EQ(xml_entity_value("nbsp"), std::nullopt);
}

TEST(XmlEntities, AttributeValues)
{
    struct Case {
        char const* raw;
        std::optional<std::string> value;
    };
    Case const cases[] = {
        { "a&amp;b", "a&b" },
        { "&lt;&#x4E2D;&gt;", "<中>" },
        { "a\tb\nc\rd", "a b c d" },
        { "a&nbsp;b", std::nullopt },
        { "a & b", std::nullopt },
        { "a&amp", std::nullopt },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(xml_unescape_attribute(c.raw), c.value) << c.raw;
}

TEST(XmlNames, LocalName)
{
    EXPECT_EQ(xml_local_name("content:encoded"), "encoded");
    EXPECT_EQ(xml_local_name("a:b:c"), "c");
    EXPECT_EQ(xml_local_name("title"), "title");
}

TEST(XmlReader, RepeatsAreFoundAmongManyAttributes)
{
    std::string tag = "<e";
    for (int i = 0; i < 40; ++i)
        tag += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    tag += " a5='again' a39='again'/>";
    XmlReader reader(tag);
    ASSERT_TRUE(reader.next());
    auto attributes = reader.attributes();
    ASSERT_EQ(attributes.size(), 42u);
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_FALSE(attributes[i].repeated) << i;
    EXPECT_TRUE(attributes[40].repeated);
    EXPECT_TRUE(attributes[41].repeated);
}
