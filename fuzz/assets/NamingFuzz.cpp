// What a download brings from outside before anything is stored: the first bytes of its body, the address and the
// Content-Disposition header that name it.
#include "assets/IncomingNaming.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Quill;

namespace {

// A name that may reach the file system: valid UTF-8, no folder separator, never "." or "..", at most 80 scalars
// and at most the 255 bytes a file system takes.
void check_file_name(std::string const& name)
{
    if (!is_valid_utf8(name) || name.find('/') != std::string::npos || name.find('\0') != std::string::npos
        || name == "." || name == ".." || scalar_count(name) > 80 || name.size() > 255)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto type = sniff_incoming_type(bytes);
    // Nothing past the first 1,024 bytes may change the answer.
    if (size > 1024 && sniff_incoming_type(bytes.substr(0, 1024)) != type)
        std::abort();
    (void)incoming_looks_like_html(bytes);
    (void)incoming_ext_from_mime(bytes);

    check_file_name(sanitize_file_name(bytes));
    auto from_url = incoming_name_from_url(bytes);
    check_file_name(from_url);
    if (from_url.empty())
        std::abort();
    check_file_name(incoming_display_name(bytes, bytes));
    if (auto disposition = content_disposition_file_name(bytes)) {
        check_file_name(*disposition);
        if (disposition->empty())
            std::abort();
    }
    auto parts = split_file_ext(bytes);
    if (parts.stem.size() + (parts.extension ? parts.extension->size() + 1 : 0) != size)
        std::abort();
    (void)is_generic_download_name(bytes);
    return 0;
}
