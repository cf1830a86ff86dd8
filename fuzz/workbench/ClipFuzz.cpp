// Clipboard text of any origin through the history's normalisation: it ends, answers valid UTF-8 for valid input,
// stays within 4000 scalars and "…", and normalising its answer changes nothing.
#include "common/Unicode.h"
#include "workbench/clip/ClipHistory.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (!Quill::is_valid_utf8(text))
        return 0;
    auto normalised = Quill::clip_normalize_text(text);
    if (!normalised)
        return 0;
    if (normalised->empty() || !Quill::is_valid_utf8(*normalised)
        || Quill::scalar_count(*normalised) > Quill::CLIP_MAX_CHARS + 1)
        __builtin_trap();
    if (Quill::clip_normalize_text(*normalised) != normalised)
        __builtin_trap();
    return 0;
}
