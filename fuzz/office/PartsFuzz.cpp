// Raw XML into the body and paragraph reader, the slide walker and the sheet walker. An Opaque node's XML and a
// block's property texts must be exact slices of the input.
#include "common/Unicode.h"
#include "office/Office.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view xml(reinterpret_cast<char const*>(data), size);
    if (!Quill::is_valid_utf8(xml))
        return 0; // parts are checked to be UTF-8 before any reader sees them
    if (auto nodes = Quill::docx_nodes(xml)) {
        for (auto const& node : *nodes) {
            if (auto const* opaque = std::get_if<Quill::OfficeOpaque>(&node)) {
                require(xml.find(opaque->xml) != std::string_view::npos);
                require(!opaque->label.empty());
            } else {
                auto const& block = std::get<Quill::OfficeBlock>(node);
                if (block.ppr)
                    require(xml.find(*block.ppr) != std::string_view::npos);
                for (auto const& run : block.runs)
                    require(!run.rpr || xml.find(*run.rpr) != std::string_view::npos);
            }
        }
    }
    (void)Quill::parse_paragraph(xml);
    (void)Quill::slide_texts(xml);
    if (auto sheet = Quill::sheet_cells(xml, { "a", "b" }))
        require(sheet->cells.size() <= 5000);
    return 0;
}
