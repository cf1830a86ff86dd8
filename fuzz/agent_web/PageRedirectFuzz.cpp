// Page-level jump detection over any page: a target is always an absolute-looking text of at least four bytes that
// begins with "http" and appears in the page.
#include "agent/web/PageText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view page(reinterpret_cast<char const*>(data), size);
    auto target = Quill::find_page_redirect(page);
    if (target && (target->size() < 4 || !target->starts_with("http") || page.find(*target) == std::string_view::npos))
        std::abort();
    return 0;
}
