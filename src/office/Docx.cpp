#include "office/Office.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>
#include <unistd.h>

namespace Quill {

namespace {

constexpr std::string_view IGNORABLE_EMPTY[] = { "noProof", "permEnd", "proofErr", "permStart", "bookmarkEnd",
    "bookmarkStart", "commentReference", "lastRenderedPageBreak" };

std::string structure_error(XmlError const& error)
{
    return fmt::format("文档结构损坏，无法解析：{}（第 {} 字节）", error.message, error.offset);
}

// After a start tag: reads to its matching end tag; the offset just past that end tag.
std::expected<std::size_t, XmlError> read_to_element_end(XmlReader& reader)
{
    std::size_t depth = 1;
    while (true) {
        auto event = TRY(next_bounded(reader));
        switch (event.kind) {
        case XmlEventKind::StartElement:
            ++depth;
            break;
        case XmlEventKind::EndElement:
            if (--depth == 0)
                return reader.offset();
            break;
        case XmlEventKind::EndOfInput:
            return std::unexpected(XmlError { reader.offset(), "元素没有结束就到了文件末尾" });
        default:
            break;
        }
    }
}

// "0", "false" and "off" switch a property off; no value or anything else switches it on.
bool attr_on(std::span<XmlAttribute const> attributes)
{
    auto value = attr_value(attributes, "val");
    return !value || (*value != "0" && *value != "false" && *value != "off");
}

// The start tags and empty elements of a properties element, at any depth; a syntax error ends the reading.
template<typename Visit>
void visit_elements(std::string_view xml, Visit visit)
{
    XmlReader reader(xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            return;
        if (event->kind == XmlEventKind::StartElement || event->kind == XmlEventKind::EmptyElement)
            visit(local_name(event->name), reader.attributes());
    }
}

std::optional<std::uint32_t> outline_level(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    auto number = parse_decimal_u32(*value);
    if (!number || *number > 255)
        return std::nullopt;
    return number;
}

struct ParagraphState {
    explicit ParagraphState(OfficeBudget& budget)
        : budget(budget)
    {
    }

    // Everything the paragraph builds is charged as it grows; at its end all of it is given back and the node it
    // became is charged instead.
    OfficeBudget& budget;
    std::uint64_t charged_text { 0 };
    std::uint64_t charged_items { 0 };
    bool charge(std::uint64_t text, std::uint64_t items = 0)
    {
        if (!budget.charge_text(text) || !budget.charge_items(items))
            return false;
        charged_text += text;
        charged_items += items;
        return true;
    }
    void give_back()
    {
        budget.refund(charged_text, charged_items);
        charged_text = 0;
        charged_items = 0;
    }

    std::vector<std::string_view> stack;
    bool seen { false };
    bool simple { true };
    std::optional<OfficeRun> run;
    std::optional<std::string> pending_rpr;
    std::optional<std::string> ppr;
    std::optional<std::string> style;
    std::optional<std::string> align;
    std::optional<std::uint32_t> outline;
    std::vector<OfficeRun> runs;

    bool read_properties(std::string_view xml)
    {
        if (!charge(xml.size()))
            return false;
        ppr = std::string(xml);
        style.reset();
        align.reset();
        outline.reset();
        visit_elements(xml, [&](std::string_view name, std::span<XmlAttribute const> attributes) {
            if (name == "outlineLvl")
                outline = outline_level(attr_value(attributes, "val"));
            else if (name == "pStyle")
                style = attr_value(attributes, "val");
            else if (name == "jc")
                align = attr_value(attributes, "val");
        });
        // The values are pieces of the properties' XML; charged once more as copies of their own.
        return charge(style.value_or("").size() + align.value_or("").size());
    }

    void finish_run()
    {
        auto finished = std::move(*run);
        run.reset();
        if (pending_rpr) {
            visit_elements(*pending_rpr, [&](std::string_view name, std::span<XmlAttribute const> attributes) {
                if (name == "b") {
                    finished.bold = attr_on(attributes);
                } else if (name == "i") {
                    finished.italic = attr_on(attributes);
                } else if (name == "u") {
                    auto value = attr_value(attributes, "val");
                    finished.underline = !value || *value != "none";
                }
            });
        }
        finished.rpr = std::move(pending_rpr);
        pending_rpr.reset();
        runs.push_back(std::move(finished));
    }

    BlockKind kind() const
    {
        if (outline && *outline < 3)
            return static_cast<BlockKind>(*outline + 1);
        auto lowered = to_lower_full(style.value_or(""));
        if (lowered.find("heading1") != std::string::npos || lowered == "标题1")
            return BlockKind::Heading1;
        if (lowered.find("heading2") != std::string::npos || lowered == "标题2")
            return BlockKind::Heading2;
        if (lowered.find("heading3") != std::string::npos || lowered == "标题3")
            return BlockKind::Heading3;
        return BlockKind::Normal;
    }
};

std::string opaque_label(std::string_view xml)
{
    XmlReader reader(xml);
    while (true) {
        auto event = reader.next();
        if (!event || event->kind == XmlEventKind::EndOfInput)
            return "无法识别的内容（保留原样）";
        if (event->kind != XmlEventKind::StartElement && event->kind != XmlEventKind::EmptyElement)
            continue;
        auto name = local_name(event->name);
        if (name == "p")
            return "这一段含超链接、域或图片等结构，保留原样";
        if (name == "tbl")
            return "表格（保留原样，不能在这里编辑）";
        if (name == "sdt")
            return "内容控件（保留原样，不能在这里编辑）";
        if (name == "bookmarkStart")
            return "书签（保留原样）";
        return std::string(name) + " 元素（保留原样，不能在这里编辑）";
    }
}

// An element carried over unchanged; charged as one node and its XML, nothing copied when that does not fit.
OfficeNode opaque(std::string_view xml, OfficeBudget& budget)
{
    if (!budget.charge_items() || !budget.charge_text(xml.size()))
        return OfficeOpaque {};
    return OfficeOpaque { {}, std::string(xml) };
}

} // namespace

OfficeNode parse_paragraph(std::string_view xml)
{
    OfficeBudget budget;
    return parse_paragraph(xml, budget);
}

OfficeNode parse_paragraph(std::string_view xml, OfficeBudget& budget)
{
    ParagraphState state(budget);
    auto as_opaque = [&] {
        state.give_back();
        return opaque(xml, budget);
    };
    XmlReader reader(xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event)
            return as_opaque();
        auto name = local_name(event->name);
        switch (event->kind) {
        case XmlEventKind::StartElement:
            if (!state.seen) {
                if (name != "p")
                    return as_opaque();
                state.seen = true;
                state.stack.push_back(name);
            } else if (name == "pPr" || name == "rPr") {
                auto start = event->offset;
                auto end = read_to_element_end(reader);
                if (!end)
                    return as_opaque();
                auto element = xml.substr(start, *end - start);
                if (name == "pPr") {
                    if (!state.read_properties(element))
                        return as_opaque();
                } else {
                    if (!state.charge(element.size()))
                        return as_opaque();
                    state.pending_rpr = std::string(element);
                }
            } else {
                if (name == "r") {
                    if (!state.charge(0, 1))
                        return as_opaque();
                    state.run = OfficeRun {};
                    state.pending_rpr.reset();
                } else if (name != "t") {
                    state.simple = false;
                }
                state.stack.push_back(name);
            }
            break;
        case XmlEventKind::EndElement: {
            if (state.stack.empty())
                return as_opaque();
            auto popped = state.stack.back();
            state.stack.pop_back();
            if (popped == "r" && state.stack.size() == 1 && state.run)
                state.finish_run();
            break;
        }
        case XmlEventKind::EmptyElement:
            if (name == "br" || name == "tab") {
                if (state.run) {
                    if (!state.charge(1))
                        return as_opaque();
                    state.run->text += name == "br" ? '\n' : '\t';
                }
            } else if (std::find(std::begin(IGNORABLE_EMPTY), std::end(IGNORABLE_EMPTY), name)
                == std::end(IGNORABLE_EMPTY)) {
                state.simple = false;
            }
            break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityRef:
            if (!state.stack.empty() && state.stack.back() == "t" && state.run) {
                auto added = append_charged_text(state.run->text, *event, budget);
                if (!added)
                    return as_opaque();
                state.charged_text += *added;
            }
            break;
        case XmlEventKind::CData:
            state.simple = false;
            break;
        case XmlEventKind::EndOfInput: {
            if (!state.simple || !state.seen)
                return as_opaque();
            // What the block keeps: its runs with their texts and properties, its own properties and values.
            std::uint64_t text
                = state.ppr.value_or("").size() + state.style.value_or("").size() + state.align.value_or("").size();
            for (auto const& run : state.runs)
                text += run.text.size() + run.rpr.value_or("").size();
            state.give_back();
            if (!budget.charge_items(1 + state.runs.size()) || !budget.charge_text(text))
                return OfficeOpaque {};
            return OfficeBlock { state.kind(), std::move(state.runs), std::move(state.style), std::move(state.align),
                std::move(state.ppr) };
        }
        default:
            break;
        }
    }
}

Result<std::vector<OfficeNode>> docx_nodes(std::string_view document_xml)
{
    OfficeBudget budget;
    return docx_nodes(document_xml, budget);
}

Result<std::vector<OfficeNode>> docx_nodes(std::string_view document_xml, OfficeBudget& budget)
{
    XmlReader reader(document_xml);
    // The body, at any depth.
    while (true) {
        auto event = next_bounded(reader);
        if (!event)
            return fail(structure_error(event.error()));
        if (event->kind == XmlEventKind::EndOfInput)
            return fail("这个 docx 里找不到正文（w:body），可能不是 Word 文档");
        if (local_name(event->name) != "body")
            continue;
        if (event->kind == XmlEventKind::EmptyElement)
            return std::vector<OfficeNode>();
        if (event->kind == XmlEventKind::StartElement)
            break;
    }

    std::vector<OfficeNode> nodes;
    while (true) {
        auto event = next_bounded(reader);
        if (!event)
            return fail(structure_error(event.error()));
        if (event->kind == XmlEventKind::EndElement || event->kind == XmlEventKind::EndOfInput)
            break;
        if (event->kind != XmlEventKind::StartElement && event->kind != XmlEventKind::EmptyElement)
            continue;
        auto name = local_name(event->name);
        auto start = event->offset;
        std::size_t end = reader.offset();
        if (event->kind == XmlEventKind::StartElement) {
            auto finished = read_to_element_end(reader);
            if (!finished)
                return fail(structure_error(finished.error()));
            end = *finished;
        }
        if (name == "sectPr")
            continue;
        auto xml = document_xml.substr(start, end - start);
        if (name != "p") {
            nodes.push_back(opaque(xml, budget));
        } else if (event->kind == XmlEventKind::EmptyElement) {
            if (budget.charge_items())
                nodes.emplace_back(std::in_place_type<OfficeBlock>);
        } else {
            nodes.push_back(parse_paragraph(xml, budget));
        }
        if (budget.spent())
            return budget.refused();
    }
    for (auto& node : nodes) {
        if (auto* element = std::get_if<OfficeOpaque>(&node)) {
            element->label = opaque_label(element->xml);
            if (!budget.charge_text(element->label.size()))
                return budget.refused();
        }
    }
    return nodes;
}

Result<std::vector<OfficeNode>> read_docx(ZipReader& archive, OfficeBudgetLimits limits)
{
    std::string failure;
    auto document = TRY(read_zip_text(archive, "word/document.xml", &failure));
    if (!document && archive.contains("word/document.xml"))
        return fail(fmt::format("读不出这个 docx 里的 word/document.xml（{}）", failure));
    if (!document)
        return fail("这个 docx 里没有 word/document.xml，可能不是 Word 文档");
    OfficeBudget budget(limits);
    return docx_nodes(*document, budget);
}

} // namespace Quill
