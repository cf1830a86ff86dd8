// The strict JSON reader takes every command's arguments from the interface.
#include "common/Json.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (auto value = Quill::parse_json_strict(text))
        (void)Quill::json_compact(*value);
    (void)Quill::trim_white_space(text);
    (void)Quill::utf8_lossy(text);
    return 0;
}
