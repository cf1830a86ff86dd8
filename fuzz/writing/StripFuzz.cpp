// The one-pass inline-mark cleaning must give exactly what the literal form (search again from the start after
// every replacement) gives.
#include "writing/Export.h"
#include "writing/StripOracle.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The literal form is quadratic; long inputs only slow the search down.
    if (size > 4096)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    if (Quill::strip_inline_marks(text) != Quill::Testing::strip_inline_marks_by_restarting(text))
        __builtin_trap();
    return 0;
}
