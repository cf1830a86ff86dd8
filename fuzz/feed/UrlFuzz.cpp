// Addresses arrive from feeds, pages and users. A serialised URL must parse again to itself, and so must its origin.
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
    // An origin is an address of its own, with the same origin and the same answer to the loopback question.
    if (auto origin = Quill::url_origin(*url)) {
        auto reparsed = Quill::Url::parse(*origin);
        if (!reparsed || Quill::url_origin(*reparsed) != origin
            || Quill::is_loopback_host(*reparsed) != Quill::is_loopback_host(*url))
            __builtin_trap();
    }
    return 0;
}
