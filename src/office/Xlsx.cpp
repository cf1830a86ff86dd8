#include "office/Office.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <fmt/format.h>
#include <limits>
#include <map>
#include <unordered_map>

namespace Quill {

namespace {

// A sheet answers at most this many cells.
constexpr std::size_t CELL_LIMIT = 5000;

// A kept cell of type "s" with a valid index: its text is the shared string at that index, filled in once the
// strings the kept cells show have been read (the empty text when the list ends before it).
struct SharedUse {
    std::size_t cell { 0 };
    std::uint32_t index { 0 };
};

struct SheetRead {
    OfficeSheet sheet;
    std::vector<SharedUse> shared;
};

// The cells of one worksheet; only the kept ones are built, the rest is read on for syntax errors alone.
Result<SheetRead> read_sheet(std::string_view sheet_xml, OfficeBudget& budget)
{
    SheetRead read;
    auto& sheet = read.sheet;
    std::string reference;
    std::optional<std::string> type;
    std::string value;
    std::string inline_text;
    bool has_formula = false;
    bool in_cell = false;
    bool in_value = false;
    bool in_inline_string = false;
    bool in_inline_text = false;
    // The buffers of a cell are charged as they grow and given back when the cell is added with its own text.
    std::uint64_t buffered = 0;
    auto keeping = [&] { return sheet.cells.size() < CELL_LIMIT; };
    auto add = [&](std::string r, std::string text, bool editable, std::optional<std::uint32_t> shared) -> bool {
        budget.refund(buffered, 0);
        buffered = 0;
        if (!keeping()) {
            sheet.read_only = true;
            return true;
        }
        if (!budget.charge_items() || !budget.charge_text(r.size() + text.size()))
            return false;
        if (shared)
            read.shared.push_back({ sheet.cells.size(), *shared });
        sheet.cells.push_back({ std::move(r), std::move(text), editable });
        return true;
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
                budget.refund(buffered, 0);
                buffered = 0;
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
                std::string text;
                std::optional<std::uint32_t> shared;
                if (!inline_text.empty()) {
                    text = std::move(inline_text);
                } else if (type == "s") {
                    shared = parse_decimal_u32(trim_white_space(value));
                } else if (type != "inlineStr") {
                    text = std::move(value);
                }
                if (!add(std::move(reference), std::move(text), !has_formula, shared))
                    return budget.refused();
                value.clear();
                inline_text.clear();
                in_cell = false;
            }
            break;
        case XmlEventKind::EmptyElement:
            if (name == "c" && !add(keeping() ? attr_value(reader.attributes(), "r").value_or("") : "", {}, true, {}))
                return budget.refused();
            break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityRef: {
            std::string* target = in_value ? &value : in_inline_string && in_inline_text ? &inline_text : nullptr;
            if (!target || !keeping())
                break;
            auto added = append_charged_text(*target, *event, budget);
            if (!added)
                return budget.refused();
            buffered += *added;
            break;
        }
        case XmlEventKind::EndOfInput:
            budget.refund(buffered, 0);
            return read;
        default:
            break;
        }
    }
}

// The shared strings the kept cells show, by index, each charged once for every cell that shows it. Items are
// counted as the whole list would number them, but only the wanted ones are kept, and reading stops after the last
// wanted one (what follows it cannot change an earlier item). A syntax error ends the list where it is.
Result<std::unordered_map<std::uint32_t, std::string>> wanted_shared_strings(
    std::string_view xml, std::map<std::uint32_t, std::uint64_t> const& uses, OfficeBudget& budget)
{
    std::unordered_map<std::uint32_t, std::string> strings;
    if (uses.empty())
        return strings;
    auto const last_wanted = uses.rbegin()->first;
    // An item is numbered at its end tag, so its text is gathered whether or not it will be wanted; but never
    // past what the answer could carry, since a longer one can only be refused.
    constexpr std::uint64_t NEVER_SHOWN = std::numeric_limits<std::uint64_t>::max();
    std::string buffer;
    bool too_long = false;
    std::uint64_t count = 0;
    bool in_item = false;
    bool in_text = false;
    auto finish = [&](std::string text, bool over) -> bool {
        auto index = count++;
        auto found = uses.find(static_cast<std::uint32_t>(index));
        if (index > std::numeric_limits<std::uint32_t>::max() || found == uses.end())
            return true;
        if (over || !budget.charge_text(text.size(), found->second)) {
            (void)budget.charge_text(NEVER_SHOWN);
            return false;
        }
        strings.emplace(found->first, std::move(text));
        return true;
    };
    XmlReader reader(xml);
    while (count <= last_wanted) {
        auto event = next_bounded(reader);
        if (!event || event->kind == XmlEventKind::EndOfInput)
            break;
        auto name = local_name(event->name);
        switch (event->kind) {
        case XmlEventKind::StartElement:
            if (name == "si") {
                buffer.clear();
                too_long = false;
                in_item = true;
            } else if (name == "t") {
                in_text = true;
            }
            break;
        case XmlEventKind::EndElement:
            if (name == "t") {
                in_text = false;
            } else if (name == "si") {
                if (!finish(std::move(buffer), too_long))
                    return budget.refused();
                buffer.clear();
                too_long = false;
                in_item = false;
            }
            break;
        case XmlEventKind::EmptyElement:
            if (name == "si" && !finish({}, false))
                return budget.refused();
            break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityRef:
            if (!in_item || !in_text || too_long)
                break;
            // Judged before copying: one text event may be hundreds of megabytes.
            if (buffer.size() + (event->kind == XmlEventKind::Text ? event->text.size() : event->name.size() + 4)
                > budget.text_limit()) {
                too_long = true;
                buffer = std::string();
                break;
            }
            if (event->kind == XmlEventKind::Text)
                append_normalised_text(buffer, event->text);
            else
                append_xml_entity(buffer, event->name);
            break;
        default:
            break;
        }
    }
    return strings;
}

struct Relationship {
    std::string id;
    std::string part;
};

Result<std::vector<Relationship>> relationships(std::string_view xml, OfficeBudget& budget)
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
        if (!budget.charge_items() || !budget.charge_text(id->size() + target->size() + 3))
            return budget.refused();
        found.push_back({ std::move(*id), target->starts_with('/') ? target->substr(1) : "xl/" + *target });
    }
}

struct SheetRef {
    std::string name;
    std::string part;
};

Result<std::vector<SheetRef>> workbook_sheets(
    std::string_view xml, std::vector<Relationship> const& links, OfficeBudget& budget)
{
    // Sheets are matched to relationships by identifier; the first of an identifier wins.
    std::unordered_map<std::string_view, std::string_view> parts;
    for (auto const& link : links)
        parts.try_emplace(link.id, link.part);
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
        auto part = parts.find(id);
        if (part == parts.end())
            continue;
        if (!budget.charge_items() || !budget.charge_text(name.size() + part->second.size()))
            return budget.refused();
        sheets.push_back({ std::move(name), std::string(part->second) });
    }
}

// Fills the kept cells of type "s" with their shared strings.
void fill_shared(SheetRead& read, auto const& text_of)
{
    for (auto const& use : read.shared)
        read.sheet.cells[use.cell].text = text_of(use.index);
}

} // namespace

Result<OfficeSheet> sheet_cells(std::string_view sheet_xml, std::vector<std::string> const& strings)
{
    OfficeBudget budget;
    auto read = TRY(read_sheet(sheet_xml, budget));
    fill_shared(read, [&](std::uint32_t index) { return index < strings.size() ? strings[index] : std::string(); });
    return std::move(read.sheet);
}

Result<std::vector<OfficeSheet>> read_xlsx(ZipReader& archive, OfficeBudgetLimits limits)
{
    OfficeBudget budget(limits);
    std::vector<Relationship> links;
    if (auto text = TRY(read_zip_text(archive, "xl/_rels/workbook.xml.rels")))
        links = TRY(relationships(*text, budget));
    std::vector<SheetRef> sheets;
    if (auto text = TRY(read_zip_text(archive, "xl/workbook.xml")))
        sheets = TRY(workbook_sheets(*text, links, budget));
    if (sheets.empty()) {
        for (auto const& [part, number] : numbered_parts(zip_entry_names(archive), "xl/worksheets/sheet")) {
            auto name = fmt::format("Sheet{}", number);
            if (!budget.charge_items() || !budget.charge_text(name.size() + part.size()))
                return budget.refused();
            sheets.push_back({ std::move(name), part });
        }
    }

    // Everything still to unpack, a part once for every sheet that names it: refused at once when it cannot fit.
    std::vector<std::string> planned { "xl/sharedStrings.xml" };
    for (auto const& sheet : sheets)
        planned.push_back(sheet.part);
    TRY(check_declared_sizes(archive, planned));

    std::vector<SheetRead> read;
    for (auto& sheet : sheets) {
        auto text = TRY(read_zip_text(archive, sheet.part));
        if (!text)
            continue;
        auto cells = TRY(read_sheet(*text, budget));
        cells.sheet.name = std::move(sheet.name);
        cells.sheet.part = std::move(sheet.part);
        read.push_back(std::move(cells));
    }

    std::map<std::uint32_t, std::uint64_t> uses;
    for (auto const& sheet : read) {
        for (auto const& use : sheet.shared)
            ++uses[use.index];
    }
    std::unordered_map<std::uint32_t, std::string> strings;
    if (auto text = TRY(read_zip_text(archive, "xl/sharedStrings.xml")))
        strings = TRY(wanted_shared_strings(*text, uses, budget));

    std::vector<OfficeSheet> result;
    result.reserve(read.size());
    for (auto& sheet : read) {
        fill_shared(sheet, [&](std::uint32_t index) {
            auto found = strings.find(index);
            return found == strings.end() ? std::string() : found->second;
        });
        result.push_back(std::move(sheet.sheet));
    }
    if (result.empty())
        return fail("这个 xlsx 里没有找到任何工作表（xl/worksheets/sheetN.xml）");
    return result;
}

} // namespace Quill
