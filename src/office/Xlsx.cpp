#include "office/Office.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>

namespace Quill {

namespace {

// A sheet answers at most this many cells.
constexpr std::size_t CELL_LIMIT = 5000;

std::vector<std::string> shared_strings(std::string_view xml)
{
    std::vector<std::string> strings;
    std::string buffer;
    bool in_item = false;
    bool in_text = false;
    XmlReader reader(xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            return strings; // a syntax error ends the list where it is
        auto name = local_name(event->name);
        switch (event->kind) {
        case XmlEventKind::StartElement:
            if (name == "si") {
                buffer.clear();
                in_item = true;
            } else if (name == "t") {
                in_text = true;
            }
            break;
        case XmlEventKind::EndElement:
            if (name == "t") {
                in_text = false;
            } else if (name == "si") {
                strings.push_back(std::move(buffer));
                buffer.clear();
                in_item = false;
            }
            break;
        case XmlEventKind::EmptyElement:
            if (name == "si")
                strings.emplace_back();
            break;
        case XmlEventKind::Text:
            if (in_item && in_text)
                append_normalised_text(buffer, event->text);
            break;
        case XmlEventKind::EntityRef:
            if (in_item && in_text)
                append_xml_entity(buffer, event->name);
            break;
        default:
            break;
        }
    }
}

struct Relationship {
    std::string id;
    std::string part;
};

std::vector<Relationship> relationships(std::string_view xml)
{
    std::vector<Relationship> found;
    XmlReader reader(xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            return found;
        if ((event->kind != XmlEventKind::StartElement && event->kind != XmlEventKind::EmptyElement)
            || local_name(event->name) != "Relationship")
            continue;
        auto id = attr_value(reader.attributes(), "Id");
        auto target = attr_value(reader.attributes(), "Target");
        if (!id || !target)
            continue;
        found.push_back({ std::move(*id), target->starts_with('/') ? target->substr(1) : "xl/" + *target });
    }
}

struct SheetRef {
    std::string name;
    std::string part;
};

std::vector<SheetRef> workbook_sheets(std::string_view xml, std::vector<Relationship> const& links)
{
    std::vector<SheetRef> sheets;
    XmlReader reader(xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            return sheets;
        if ((event->kind != XmlEventKind::StartElement && event->kind != XmlEventKind::EmptyElement)
            || local_name(event->name) != "sheet")
            continue;
        auto name = attr_value(reader.attributes(), "name").value_or("");
        auto id = attr_value(reader.attributes(), "id").value_or("");
        for (auto const& link : links) {
            if (link.id == id) {
                sheets.push_back({ std::move(name), link.part });
                break;
            }
        }
    }
}

std::string cell_text(std::string const& inline_text, std::optional<std::string> const& type, std::string const& value,
    std::vector<std::string> const& strings)
{
    if (!inline_text.empty())
        return inline_text;
    if (type == "s") {
        auto index = parse_decimal_u32(trim_white_space(value));
        return index && *index < strings.size() ? strings[*index] : std::string();
    }
    if (type == "inlineStr")
        return {};
    return value;
}

} // namespace

Result<OfficeSheet> sheet_cells(std::string_view sheet_xml, std::vector<std::string> const& strings)
{
    OfficeSheet sheet;
    std::string reference;
    std::optional<std::string> type;
    std::string value;
    std::string inline_text;
    bool has_formula = false;
    bool in_cell = false;
    bool in_value = false;
    bool in_inline_string = false;
    bool in_inline_text = false;
    // Only the first cells are kept; the rest is read on for syntax errors alone.
    auto add = [&](OfficeCell cell) {
        if (sheet.cells.size() < CELL_LIMIT)
            sheet.cells.push_back(std::move(cell));
        else
            sheet.read_only = true;
    };
    XmlReader reader(sheet_xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event)
            return fail(
                fmt::format("工作表 XML 解析失败：{}（第 {} 字节）", event.error().message, event.error().offset));
        auto name = local_name(event->name);
        switch (event->kind) {
        case XmlEventKind::StartElement:
            if (name == "c") {
                reference = attr_value(reader.attributes(), "r").value_or("");
                type = attr_value(reader.attributes(), "t");
                value.clear();
                inline_text.clear();
                has_formula = false;
                in_cell = true;
            } else if (name == "v") {
                in_value = true;
            } else if (name == "is") {
                in_inline_string = true;
            } else if (name == "t") {
                in_inline_text = in_inline_string;
            } else if (name == "f") {
                has_formula = true;
            }
            break;
        case XmlEventKind::EndElement:
            if (name == "v") {
                in_value = false;
            } else if (name == "is") {
                in_inline_string = false;
            } else if (name == "t") {
                in_inline_text = false;
            } else if (name == "c" && in_cell) {
                if (sheet.cells.size() < CELL_LIMIT)
                    add({ reference, cell_text(inline_text, type, value, strings), !has_formula });
                else
                    sheet.read_only = true;
                in_cell = false;
            }
            break;
        case XmlEventKind::EmptyElement:
            if (name == "c")
                add({ attr_value(reader.attributes(), "r").value_or(""), {}, true });
            break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityRef: {
            std::string* target = in_value ? &value : in_inline_string && in_inline_text ? &inline_text : nullptr;
            if (!target)
                break;
            if (event->kind == XmlEventKind::Text)
                append_normalised_text(*target, event->text);
            else
                append_xml_entity(*target, event->name);
            break;
        }
        case XmlEventKind::EndOfInput:
            return sheet;
        default:
            break;
        }
    }
}

Result<std::vector<OfficeSheet>> read_xlsx(ZipReader& archive)
{
    std::vector<std::string> strings;
    if (auto text = TRY(read_zip_text(archive, "xl/sharedStrings.xml")))
        strings = shared_strings(*text);
    std::vector<Relationship> links;
    if (auto text = TRY(read_zip_text(archive, "xl/_rels/workbook.xml.rels")))
        links = relationships(*text);
    std::vector<SheetRef> sheets;
    if (auto text = TRY(read_zip_text(archive, "xl/workbook.xml")))
        sheets = workbook_sheets(*text, links);
    if (sheets.empty()) {
        for (auto const& [part, number] : numbered_parts(zip_entry_names(archive), "xl/worksheets/sheet"))
            sheets.push_back({ fmt::format("Sheet{}", number), part });
    }

    std::vector<OfficeSheet> result;
    for (auto& sheet : sheets) {
        auto text = TRY(read_zip_text(archive, sheet.part));
        if (!text)
            continue;
        auto read = TRY(sheet_cells(*text, strings));
        read.name = std::move(sheet.name);
        read.part = std::move(sheet.part);
        result.push_back(std::move(read));
    }
    if (result.empty())
        return fail("这个 xlsx 里没有找到任何工作表（xl/worksheets/sheetN.xml）");
    return result;
}

} // namespace Quill
