// Addresses arrive from feeds, pages and users. A serialised URL must parse again to itself.
#include "common/Url.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<char const*>(data), size);
    static auto const base = Quill::Url::parse("https://user@example.com:8080/a/b/c?q#f");
    auto split = input.find('\n');
    auto reference = split == std::string_view::npos ? input : input.substr(0, split);
    auto url = Quill::Url::parse(reference, &*base);
    if (!url)
        return 0;
    auto href = url->serialize();
    auto again = Quill::Url::parse(href);
    if (!again || again->serialize() != href)
        __builtin_trap();
    return 0;
}
