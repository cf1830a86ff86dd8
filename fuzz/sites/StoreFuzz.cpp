// sites.json is a file anyone may have edited, and the same reader takes the interface's arguments. Whatever the
// text: reading answers a store or an error, and a store survives being written and read again unchanged.
#include "sites/SiteStore.h"
#include "workspaces/JsonStore.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    auto parsed = parse_json_strict(std::string_view(reinterpret_cast<char const*>(data), size));
    if (!parsed)
        return 0;
    auto store = site_store_from_json(*parsed);
    if (!store)
        return 0;
    auto again = parse_json_strict(json_store_text(site_store_to_json(*store)));
    if (!again)
        __builtin_trap();
    auto reread = site_store_from_json(*again);
    if (!reread || !(*reread == *store))
        __builtin_trap();
    return 0;
}
