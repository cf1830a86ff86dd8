// Archive bytes of any shape into each of the three readers: they answer a model or a message, never more than the
// unpacking limits allow.
#include "office/Office.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS))
        (void)Quill::read_docx(*archive);
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS))
        (void)Quill::read_pptx(*archive);
    if (auto archive = Quill::ZipReader::from_bytes(bytes, Quill::OFFICE_ZIP_LIMITS)) {
        auto sheets = Quill::read_xlsx(*archive);
        if (sheets) {
            for (auto const& sheet : *sheets) {
                if (sheet.cells.size() > 5000)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
