// The `calls` and `images` columns of stored messages: whatever the text, reading never fails, and a list read back
// writes the same list again.
#include "agent/Records.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto calls = Quill::read_stored_calls(text);
    auto written = Quill::stored_calls_json(calls);
    if (calls.empty() != !written.has_value())
        __builtin_trap();
    if (written && Quill::read_stored_calls(*written) != calls)
        __builtin_trap();
    (void)Quill::read_stored_images(text);
    return 0;
}
