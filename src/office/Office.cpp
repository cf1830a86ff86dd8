#include "office/Office.h"

#include "common/Text.h"
#include "common/Unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace Quill {

namespace {

std::string_view block_kind_text(BlockKind kind)
{
    switch (kind) {
    case BlockKind::Normal:
        return "normal";
    case BlockKind::Heading1:
        return "heading1";
    case BlockKind::Heading2:
        return "heading2";
    case BlockKind::Heading3:
        return "heading3";
    }
    return "normal";
}

} // namespace

void to_json(Json& json, OfficeRun const& run)
{
    json = Json::object();
    json["text"] = run.text;
    json["bold"] = run.bold;
    json["italic"] = run.italic;
    json["underline"] = run.underline;
    if (run.rpr)
        json["rpr"] = *run.rpr;
}

void to_json(Json& json, OfficeNode const& node)
{
    json = Json::object();
    if (auto const* block = std::get_if<OfficeBlock>(&node)) {
        json["t"] = "block";
        json["kind"] = block_kind_text(block->kind);
        json["runs"] = block->runs;
        json["style"] = block->style;
        json["align"] = block->align;
        json["ppr"] = block->ppr;
        return;
    }
    auto const& opaque = std::get<OfficeOpaque>(node);
    json["t"] = "opaque";
    json["label"] = opaque.label;
    json["xml"] = opaque.xml;
}

void to_json(Json& json, OfficeSlide const& slide)
{
    json = Json::object();
    json["name"] = slide.name;
    json["texts"] = slide.texts;
}

void to_json(Json& json, OfficeCell const& cell)
{
    json = Json::object();
    json["r"] = cell.r;
    json["text"] = cell.text;
    json["editable"] = cell.editable;
}

void to_json(Json& json, OfficeSheet const& sheet)
{
    json = Json::object();
    json["name"] = sheet.name;
    json["part"] = sheet.part;
    json["cells"] = sheet.cells;
    json["readOnly"] = sheet.read_only;
}

void to_json(Json& json, OfficeDoc const& doc)
{
    json = Json::object();
    if (auto const* nodes = std::get_if<std::vector<OfficeNode>>(&doc)) {
        json["kind"] = "docx";
        json["nodes"] = *nodes;
    } else if (auto const* slides = std::get_if<std::vector<OfficeSlide>>(&doc)) {
        json["kind"] = "pptx";
        json["slides"] = *slides;
    } else {
        json["kind"] = "xlsx";
        json["sheets"] = std::get<std::vector<OfficeSheet>>(doc);
    }
}

void to_json(Json& json, OfficeOpenResult const& result)
{
    json = Json::object();
    json["doc"] = result.doc;
    json["bytes"] = result.bytes;
}

namespace {

Result<ZipReader> open_archive(int fd)
{
    auto archive = ZipReader::from_fd(fd, OFFICE_ZIP_LIMITS);
    if (!archive)
        return fail("这个文件不是有效的 Office 文档：" + archive.error());
    return std::move(*archive);
}

} // namespace

Result<std::vector<OfficeNode>> extract_docx_text(int fd, OfficeBudgetLimits limits)
{
    auto archive = TRY(open_archive(fd));
    return read_docx(archive, limits);
}

Result<std::vector<OfficeSlide>> extract_pptx(int fd, OfficeBudgetLimits limits)
{
    auto archive = TRY(open_archive(fd));
    return read_pptx(archive, limits);
}

Result<std::vector<OfficeSheet>> extract_xlsx(int fd, OfficeBudgetLimits limits)
{
    auto archive = TRY(open_archive(fd));
    return read_xlsx(archive, limits);
}

std::string office_unpack_limit_text(std::uint64_t limit)
{
    if (limit % (1u << 20) == 0)
        return fmt::format("这个文件解压后超过 {} MiB 上限，不在应用内打开", limit >> 20);
    return fmt::format("这个文件解压后超过 {} 字节上限，不在应用内打开", limit);
}

std::string OfficeBudget::refusal() const
{
    if (spent_on() == Spent::Items)
        return fmt::format("这个文件的段落、单元格等条目超过 {} 个预览上限，不在应用内打开", limits().items);
    if (limits().text_bytes % (1u << 20) == 0)
        return fmt::format("这个文件的文字超过 {} MiB 预览上限，不在应用内打开", limits().text_bytes >> 20);
    return fmt::format("这个文件的文字超过 {} 字节预览上限，不在应用内打开", limits().text_bytes);
}

Result<void> OfficeBudget::check() const
{
    if (spent())
        return fail(refusal());
    return {};
}

namespace {

// The bytes a text takes in the answer once written as a JSON string, quotes included: a control character without
// a short escape takes six ("\u0001"), the short ones, the quote and the backslash two.
std::uint64_t written_size(std::string_view text)
{
    std::uint64_t size = text.size() + 2;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t')
            size += 1;
        else if (byte < 0x20)
            size += 5;
    }
    return size;
}

// Every text of the answer passes `value`, which charges the budget with what the text takes once written before
// writing it: a run of control characters grows sixfold in the answer.
class JsonWriter {
public:
    explicit JsonWriter(OfficeBudget& budget)
        : m_budget(budget)
    {
    }
    Result<void> value(std::string_view text)
    {
        if (!m_budget.charge_text(written_size(text)))
            return m_budget.refused();
        return append_json_string(m_out, text);
    }
    Result<void> key(std::string_view name, bool first = false)
    {
        if (!first)
            m_out += ',';
        TRY(append_json_string(m_out, name));
        m_out += ':';
        return {};
    }
    Result<void> string(std::string_view name, std::string_view value, bool first = false)
    {
        TRY(key(name, first));
        return this->value(value);
    }
    Result<void> optional(std::string_view name, std::optional<std::string> const& value)
    {
        if (!value) {
            TRY(key(name));
            m_out += "null";
            return {};
        }
        return string(name, *value);
    }
    Result<void> boolean(std::string_view name, bool value)
    {
        TRY(key(name));
        m_out += value ? "true" : "false";
        return {};
    }
    template<typename Item, typename Write>
    Result<void> array(std::string_view name, std::vector<Item> const& items, Write write, bool first = false)
    {
        TRY(key(name, first));
        m_out += '[';
        for (std::size_t index = 0; index < items.size(); ++index) {
            if (index > 0)
                m_out += ',';
            TRY(write(items[index]));
        }
        m_out += ']';
        return {};
    }
    std::string& out() { return m_out; }

private:
    OfficeBudget& m_budget;
    std::string m_out;
};

} // namespace

Result<JsonText> office_json_text(OfficeOpenResult const& result, OfficeBudgetLimits limits)
{
    OfficeBudget budget(limits);
    JsonWriter writer(budget);
    auto& out = writer.out();
    auto object = [&](auto body) -> Result<void> {
        out += '{';
        TRY(body());
        out += '}';
        return {};
    };
    auto run = [&](OfficeRun const& item) {
        return object([&]() -> Result<void> {
            TRY(writer.string("text", item.text, true));
            TRY(writer.boolean("bold", item.bold));
            TRY(writer.boolean("italic", item.italic));
            TRY(writer.boolean("underline", item.underline));
            if (item.rpr)
                TRY(writer.string("rpr", *item.rpr));
            return {};
        });
    };
    auto node = [&](OfficeNode const& item) {
        return object([&]() -> Result<void> {
            if (auto const* block = std::get_if<OfficeBlock>(&item)) {
                TRY(writer.string("t", "block", true));
                TRY(writer.string("kind", block_kind_text(block->kind)));
                TRY(writer.array("runs", block->runs, run));
                TRY(writer.optional("style", block->style));
                TRY(writer.optional("align", block->align));
                return writer.optional("ppr", block->ppr);
            }
            auto const& opaque = std::get<OfficeOpaque>(item);
            TRY(writer.string("t", "opaque", true));
            TRY(writer.string("label", opaque.label));
            return writer.string("xml", opaque.xml);
        });
    };
    auto text = [&](std::string const& item) { return writer.value(item); };
    auto slide = [&](OfficeSlide const& item) {
        return object([&]() -> Result<void> {
            TRY(writer.string("name", item.name, true));
            return writer.array("texts", item.texts, text);
        });
    };
    auto cell = [&](OfficeCell const& item) {
        return object([&]() -> Result<void> {
            TRY(writer.string("r", item.r, true));
            TRY(writer.string("text", item.text));
            return writer.boolean("editable", item.editable);
        });
    };
    auto sheet = [&](OfficeSheet const& item) {
        return object([&]() -> Result<void> {
            TRY(writer.string("name", item.name, true));
            TRY(writer.string("part", item.part));
            TRY(writer.array("cells", item.cells, cell));
            return writer.boolean("readOnly", item.read_only);
        });
    };
    TRY(object([&]() -> Result<void> {
        TRY(writer.key("doc", true));
        TRY(object([&]() -> Result<void> {
            if (auto const* nodes = std::get_if<std::vector<OfficeNode>>(&result.doc)) {
                TRY(writer.string("kind", "docx", true));
                return writer.array("nodes", *nodes, node);
            }
            if (auto const* slides = std::get_if<std::vector<OfficeSlide>>(&result.doc)) {
                TRY(writer.string("kind", "pptx", true));
                return writer.array("slides", *slides, slide);
            }
            TRY(writer.string("kind", "xlsx", true));
            return writer.array("sheets", std::get<std::vector<OfficeSheet>>(result.doc), sheet);
        }));
        TRY(writer.key("bytes"));
        append_json_number(out, result.bytes);
        return {};
    }));
    return JsonText { std::move(out) };
}

Result<std::optional<std::string>> read_zip_text(ZipReader& archive, std::string_view name, std::string* failure)
{
    auto text = archive.read(name);
    if (!text) {
        if (archive.limit_reached())
            return fail(office_unpack_limit_text(archive.tripped_limit()));
        if (failure)
            *failure = text.error();
        return std::optional<std::string>();
    }
    if (!is_valid_utf8(*text)) {
        if (failure)
            *failure = "不是 UTF-8 文本";
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*text));
}

Result<void> check_declared_sizes(ZipReader& archive, std::span<std::string const> names)
{
    if (!archive.check_declared(names))
        return fail(office_unpack_limit_text(archive.tripped_limit()));
    return {};
}

std::vector<std::string> zip_entry_names(ZipReader const& archive)
{
    std::vector<std::string> names;
    for (std::size_t index = 0; index < archive.entry_count(); ++index) {
        if (auto entry = archive.entry_at(index))
            names.push_back(std::move(entry->name));
    }
    return names;
}

std::optional<std::uint32_t> part_number(std::string_view name, std::string_view prefix)
{
    constexpr std::string_view suffix = ".xml";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_decimal_u32(digits);
}

std::vector<std::pair<std::string, std::uint32_t>> numbered_parts(
    std::vector<std::string> const& names, std::string_view prefix)
{
    std::vector<std::pair<std::string, std::uint32_t>> parts;
    std::unordered_set<std::string_view> seen;
    for (auto const& name : names) {
        auto number = part_number(name, prefix);
        if (number && seen.insert(name).second)
            parts.emplace_back(name, *number);
    }
    std::stable_sort(parts.begin(), parts.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
    return parts;
}

std::string_view local_name(std::string_view name)
{
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<std::string> attr_value(std::span<XmlAttribute const> attributes, std::string_view name)
{
    for (auto const& attribute : attributes) {
        if (local_name(attribute.name) != name)
            continue;
        if (!attribute.well_formed)
            return std::nullopt;
        return xml_unescape_attribute(attribute.raw_value);
    }
    return std::nullopt;
}

void append_normalised_text(std::string& out, std::string_view text)
{
    std::size_t at = 0;
    while (true) {
        auto found = text.find('\r', at);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(at, found - at));
        out += '\n';
        at = found + 1;
        if (at < text.size() && text[at] == '\n')
            ++at;
    }
    out.append(text.substr(at));
}

std::optional<std::uint64_t> append_charged_text(std::string& out, XmlEvent const& event, BuildBudget& budget)
{
    bool const text = event.kind == XmlEventKind::Text;
    std::uint64_t const most = text ? event.text.size() : event.name.size() + 4;
    if (!budget.charge_text(most))
        return std::nullopt;
    auto const before = out.size();
    if (text)
        append_normalised_text(out, event.text);
    else
        append_xml_entity(out, event.name);
    std::uint64_t const added = out.size() - before;
    budget.refund(most - std::min(most, added), 0);
    return added;
}

std::expected<XmlEvent, XmlError> next_bounded(XmlReader& reader)
{
    auto event = reader.next();
    if (event && event->kind == XmlEventKind::StartElement && reader.depth() > OFFICE_MAX_DEPTH)
        return std::unexpected(XmlError { event->offset, "元素嵌套超过 512 层" });
    return event;
}

} // namespace Quill
