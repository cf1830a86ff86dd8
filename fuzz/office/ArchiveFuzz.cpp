// Archive bytes of any shape into each of the three readers: they answer a model or a message, never more than the
// unpacking limits allow, and never more records than their budget (a small one here, so that it is reached).
#include "office/Office.h"

#include <cstddef>
#include <cstdint>
#include <string>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    constexpr Quill::OfficeBudgetLimits SMALL { .text_bytes = 64 * 1024, .items = 2000 };
    std::string bytes(reinterpret_cast<char const*>(data), size);
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS)) {
        if (auto nodes = Quill::read_docx(*archive, SMALL)) {
            require(nodes->size() <= SMALL.items);
            // The answer as written charges the budget too: its texts, escaped, never pass the text limit.
            Quill::OfficeOpenResult result { std::move(*nodes), 0 };
            if (auto answer = Quill::office_json_text(result, SMALL))
                require(answer->text.size() <= SMALL.text_bytes + 200 * (SMALL.items + 1));
        }
    }
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS)) {
        if (auto slides = Quill::read_pptx(*archive, SMALL)) {
            std::size_t texts = 0;
            for (auto const& slide : *slides)
                texts += slide.texts.size() + 1;
            require(texts <= SMALL.items);
        }
    }
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS)) {
        if (auto sheets = Quill::read_xlsx(*archive, SMALL)) {
            std::size_t cells = 0;
            std::size_t text = 0;
            for (auto const& sheet : *sheets) {
                require(sheet.cells.size() <= 5000);
                cells += sheet.cells.size();
                for (auto const& cell : sheet.cells)
                    text += cell.text.size();
            }
            require(cells <= SMALL.items && text <= SMALL.text_bytes);
        }
    }
    return 0;
}
