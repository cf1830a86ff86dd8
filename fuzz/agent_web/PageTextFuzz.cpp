// The page reader's text conversion over any bytes: it never grows the text and its output is trimmed; the cut of
// a torn character removes at most one incomplete sequence.
#include "agent/web/PageText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view html(reinterpret_cast<char const*>(data), size);
    auto text = Quill::page_html_to_text(html);
    // Every step removes or replaces text with something no longer (a line break for "<br", one blank for a block,
    // one character for an entity).
    if (text.size() > html.size())
        std::abort();
    if (!text.empty() && (text.front() == '\n' || text.back() == '\n'))
        std::abort();
    auto cut = Quill::without_cut_sequence(html);
    if (cut > html.size() || html.size() - cut > 4)
        std::abort();
    return 0;
}
