// launcher.json, workspaces.json, sites.json and the site-probe list are files anyone may have edited. The first
// byte picks the reader, the rest is the file: whatever it holds, reading answers a store or an error, a store
// survives being written and read again, and normalising a normalised set of workspaces changes nothing.
#include "launcher/ShortcutStore.h"
#include "site_probe/SiteProbe.h"
#include "sites/SiteStore.h"
#include "workspaces/JsonStore.h"
#include "workspaces/WorkspaceStore.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace Quill;

template<typename Store, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write)
{
    auto parsed = parse_json_strict(text);
    if (!parsed)
        return;
    auto store = read(*parsed);
    if (!store)
        return;
    auto again = parse_json_strict(json_store_text(write(*store)));
    if (!again)
        __builtin_trap();
    auto reread = read(*again);
    if (!reread || !(*reread == *store))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        round_trip<ShortcutStore>(text, shortcut_store_from_json, shortcut_store_to_json);
        break;
    case 1: {
        round_trip<WorkspaceStore>(text, workspace_store_from_json, workspace_store_to_json);
        auto parsed = parse_json_strict(text);
        if (!parsed)
            break;
        auto store = workspace_store_from_json(*parsed);
        if (!store)
            break;
        auto normalized = workspace_store_normalize(*store);
        if (normalized.workspaces.empty() || !(workspace_store_normalize(normalized) == normalized))
            __builtin_trap();
        (void)workspace_store_summary(normalized);
        break;
    }
    case 2:
        for (auto const& site : parse_site_list(text))
            (void)site_probe_report_script(site.label);
        break;
    case 3:
        round_trip<SiteStore>(text, site_store_from_json, site_store_to_json);
        break;
    }
    return 0;
}
