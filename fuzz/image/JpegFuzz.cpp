// The marker walk over JPEG files of any origin: it ends, reads only inside the bytes, and a file it accepts stays
// accepted with anything appended. The block walk over GIFs ends too.
#include "image/Image.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);
    if (Quill::jpeg_reaches_end(bytes) && !Quill::jpeg_reaches_end(bytes + "\xFF\xD8 trailing"))
        __builtin_trap();
    // The scan count is the walk's: found exactly when it reaches the end, never more than the bytes could hold.
    auto scans = Quill::jpeg_scan_count(bytes);
    if (scans.has_value() != Quill::jpeg_reaches_end(bytes) || (scans && *scans > bytes.size() / 4))
        __builtin_trap();
    // The GIF block walk ends too, and a frame takes at least twelve bytes.
    if (Quill::gif_frame_count(bytes) > bytes.size() / 12)
        __builtin_trap();
    return 0;
}
