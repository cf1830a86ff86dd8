// A page's icon declarations come from any web server. Whatever the bytes: every tag found lies in the page and
// begins with "<", every attribute value lies in its tag, sizes give a size only when both sides parse, and the
// ranked list holds distinct http or https URLs.
#include "common/Text.h"
#include "common/Unicode.h"
#include "sites/IconScan.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace {

using namespace Quill;

bool inside(std::string_view part, std::string_view whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void scan(std::string_view html)
{
    for (auto const* name : { "link", "base" }) {
        for (auto tag : html_find_tags(html, name)) {
            if (!inside(tag, html) || tag.empty() || tag.front() != '<')
                __builtin_trap();
            for (auto const& attribute : parse_tag_attributes(tag)) {
                if (attribute.name.empty() || (attribute.value && !inside(*attribute.value, tag)))
                    __builtin_trap();
                if (attribute.name == "sizes" && attribute.value) {
                    for (auto token : split_white_space(ascii_lower(*attribute.value)))
                        (void)parse_icon_size(token);
                }
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    scan(bytes);
    auto html = utf8_lossy(bytes);
    scan(html);
    static auto const page = *Url::parse("https://example.com/dir/page.html");
    auto icons = ranked_icon_urls(html, page);
    std::set<std::string> seen;
    for (auto const& icon : icons) {
        if (!(icon.starts_with("http://") || icon.starts_with("https://")) || !seen.insert(icon).second)
            __builtin_trap();
    }
    if (size >= 2) {
        // Two lines of text as rel and sizes, the rest as the type.
        auto first = bytes.find('\n');
        auto second = first == std::string_view::npos ? first : bytes.find('\n', first + 1);
        if (second != std::string_view::npos) {
            auto score = icon_score(ascii_lower(bytes.substr(0, first)), bytes.substr(second + 1),
                bytes.substr(first + 1, second - first - 1));
            if (score < SCALABLE_ICON_SCORE)
                __builtin_trap();
        }
    }
    return 0;
}
