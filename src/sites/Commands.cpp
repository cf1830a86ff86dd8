/*
 * Binds named commands to the site functions and packs them into a feature. The JSON arguments of
 * a call become the handlers' parameter types, for which SiteStore and SiteEntry get their own
 * readers here; the handlers pass the values on and hand results or failures back.
 */
#include "sites/Commands.h"

#include "lib/Runtime.h"
#include "platform/Opener.h"
#include "sites/OpenInBrowser.h"
#include "sites/SiteAddress.h"
#include "sites/SiteIcons.h"
#include "sites/SiteStore.h"
#include "sites/SiteWindows.h"

#include <fmt/format.h>

namespace Quill {

// Lets a handler take a SiteStore directly. Both specialisations have to stand above
// register_sites_commands, whose handlers use them.
template<>
struct JsonArg<SiteStore> {
    static Result<SiteStore> read(Json const& value) { return site_store_from_json(value); }
};
template<>
struct JsonArg<SiteEntry> {
    static Result<SiteEntry> read(Json const& value) { return site_entry_from_json(value); }
};

void register_sites_commands(CommandRegistry& registry)
{
    registry.add_sync(
        "sites_load", {}, [](App& app) -> Result<Json> { return site_store_to_json(TRY(sites_load(app.paths()))); });
    registry.add_sync(
        "sites_save", { "store" }, [](SiteStore store, App& app) { return sites_save(app.paths(), store); });
    registry.add_sync("sites_open", { "site" }, [](SiteEntry site, App& app) { return sites_open(app, site); });
    registry.add_sync("sites_open_at", { "siteId", "title", "url" },
        [](std::string site_id, std::string title, std::string url, App& app) {
            return sites_open_at(app, site_id, title, url);
        });
    // Names pair with parameters by position, not by spelling: windowLabel fills label.
    registry.add_sync(
        "sites_close", { "windowLabel" }, [](std::string label, App& app) { return sites_close(app, label); });
    registry.add_sync(
        "sites_open_windows", {}, [](App& app) -> Result<std::vector<std::string>> { return sites_open_windows(app); });
    // TRY returns on a rejected address, before the opener is used.
    registry.add_sync("sites_open_in_browser", { "url", "opener" },
        [](std::string url, State<Platform::Opener> opener) -> Result<void> {
            return sites_open_url_in_browser(*opener, "url", TRY(sites_validate_url(url)));
        });
    registry.add_async("sites_icons", { "urls" }, [](std::vector<std::string> urls) -> Result<std::vector<SiteIcons>> {
        auto items = Runtime::shared().block_on(
            [&] { return sites_icons(urls, [](std::string const& url) { return sites_fetch_icons(url); }); });
        // Two results are nested: the outer one comes from block_on, the inner one from
        // sites_icons. The outer has to be tested before the inner is read.
        if (items && *items)
            return std::move(**items);
        return fail(fmt::format("图标解析失败：{}", items ? items->error() : items.error()));
    });
}

Feature sites_feature()
{
    // The opener is stored under its base type, the one sites_open_in_browser asks for through
    // State.
    return {
        .name = "sites",
        .register_commands = register_sites_commands,
        .register_states = [](App& app) { app.manage<Platform::Opener>(std::make_shared<Platform::GioOpener>()); },
    };
}

} // namespace Quill
