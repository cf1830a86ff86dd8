// The host of an address as typed and its textual private check, over any text: the host is a piece of the input
// and never holds "/", "?", "#" or "@" (the parts that were cut away).
#include "agent/web/PageText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view url(reinterpret_cast<char const*>(data), size);
    auto host = Quill::url_host(url);
    if (url.find(host) == std::string_view::npos)
        std::abort();
    if (host.find_first_of("/?#@") != std::string::npos)
        std::abort();
    (void)Quill::is_private_host(host);
    (void)Quill::is_private_host(url);
    return 0;
}
