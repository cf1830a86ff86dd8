// The strict JSON reader takes every command's arguments from the interface. Whatever it accepts with repeats
// allowed must read exactly as the JSON library's own reader reads it (its values, its key order, the last repeat
// winning in the first one's place), and refusing repeats or a tighter build budget may only refuse more.
#include "common/Json.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto lenient = Quill::parse_json_strict(text, { .refuse_duplicate_keys = false });
    auto strict = Quill::parse_json_strict(text);
    if (strict && (!lenient || *strict != *lenient))
        std::abort();
    auto tight = Quill::parse_json_strict(text,
        { .refuse_duplicate_keys = false, .build = Quill::BuildLimits { .text_bytes = size / 4, .items = size / 8 } });
    if (tight && (!lenient || *tight != *lenient))
        std::abort();
    if (lenient) {
        (void)Quill::json_compact(*lenient);
        auto reference = Quill::Json::parse(text.begin(), text.end(), nullptr, false);
        if (reference.is_discarded() || Quill::json_compact(reference) != Quill::json_compact(*lenient))
            std::abort();
    }
    (void)Quill::trim_white_space(text);
    (void)Quill::utf8_lossy(text);
    return 0;
}
