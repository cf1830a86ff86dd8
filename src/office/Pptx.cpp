/*
 * Turns a presentation archive into a list of texts for each slide. read_pptx picks the slide
 * parts by number, checks their declared sizes together, then unpacks them one at a time and hands
 * the XML to slide_texts. One budget runs through the whole read, so what early slides use is no
 * longer there for later ones. The first failure ends the preview, and slides already read are
 * dropped with it.
 */
#include "office/Office.h"

#include <fmt/format.h>

namespace Quill {

Result<std::vector<std::string>> slide_texts(std::string_view slide_xml)
{
    OfficeBudget budget;
    return slide_texts(slide_xml, budget);
}

Result<std::vector<std::string>> slide_texts(std::string_view slide_xml, OfficeBudget& budget)
{
    std::vector<std::string> texts;
    std::string buffer;
    bool inside = false;
    XmlReader reader(slide_xml);
    while (true) {
        auto event = next_bounded(reader);
        if (!event)
            return fail(
                fmt::format("幻灯片 XML 解析失败：{}（第 {} 字节）", event.error().message, event.error().offset));
        switch (event->kind) {
        case XmlEventKind::StartElement:
            // Only the local name is compared, so the element matches under whatever prefix the
            // part binds.
            if (local_name(event->name) == "t") {
                // What an unfinished text had gathered is dropped with it.
                budget.refund(buffer.size(), 0);
                buffer.clear();
                inside = true;
            }
            break;
        case XmlEventKind::EndElement:
            if (inside && local_name(event->name) == "t") {
                // The bytes were charged as they were gathered, so only the record is charged
                // here.
                if (!budget.charge_items())
                    return budget.refused();
                texts.push_back(std::move(buffer));
                // A moved-from string has no promised content. Were any left, the next start tag
                // would refund bytes that the answer still carries.
                buffer.clear();
                inside = false;
            }
            break;
        case XmlEventKind::EmptyElement:
            if (local_name(event->name) == "t") {
                if (!budget.charge_items())
                    return budget.refused();
                // A self-closed element still yields an empty text, as an opened and closed one
                // does.
                texts.emplace_back();
            }
            break;
        case XmlEventKind::Text:
        case XmlEventKind::EntityRef: {
            if (!inside)
                break;
            if (!append_charged_text(buffer, *event, budget))
                return budget.refused();
            break;
        }
        case XmlEventKind::EndOfInput:
            if (inside)
                budget.refund(buffer.size(), 0);
            return texts;
        default:
            break;
        }
    }
}

Result<std::vector<OfficeSlide>> read_pptx(ZipReader& archive, OfficeBudgetLimits limits)
{
    OfficeBudget budget(limits);
    // Ascending by number, so slide2.xml comes before slide10.xml, which sorting by name would
    // reverse.
    auto parts = numbered_parts(zip_entry_names(archive), "ppt/slides/slide");
    if (parts.empty())
        return fail("这个 pptx 里没有找到任何幻灯片（ppt/slides/slideN.xml）");
    std::vector<std::string> names;
    for (auto const& [name, number] : parts)
        names.push_back(name);
    TRY(check_declared_sizes(archive, names));
    std::vector<OfficeSlide> slides;
    for (auto const& [name, number] : parts) {
        auto text = TRY(read_zip_text(archive, name));
        if (!text)
            return fail(fmt::format("读不到 {}，这个 pptx 可能不完整", name));
        // TRY first: leaving from inside the braces (GCC's statement expression) would skip freeing the copied
        // name.
        auto texts = TRY(slide_texts(*text, budget));
        // The part name travels in the answer too, so it counts as text beside the slide's own
        // record.
        if (!budget.charge_items() || !budget.charge_text(name.size()))
            return budget.refused();
        slides.push_back({ name, std::move(texts) });
    }
    return slides;
}

} // namespace Quill
