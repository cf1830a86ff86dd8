/*
 * Converts the bookmarked sites between their JSON form and the in-memory store, and loads and
 * saves them as one file. Reading goes through a record reader that checks each field with a typed
 * converter, and the first error ends the conversion. Loading and saving share one path function,
 * so both work on the same file.
 */
#include "sites/SiteStore.h"

#include "workspaces/JsonStore.h"

namespace Quill {

Result<SiteEntry> site_entry_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "SiteEntry"));
    SiteEntry entry;
    entry.id = TRY(fields.required("id", json_to_string));
    // A missing key comes back as no value and takes the default here, whereas a wrong type has
    // already returned as an error.
    entry.label = TRY(fields.defaulted("label", json_to_string)).value_or(std::string());
    entry.url = TRY(fields.required("url", json_to_string));
    entry.account = TRY(fields.defaulted("account", json_to_uint8)).value_or(0);
    entry.order = TRY(fields.defaulted("order", json_to_int64)).value_or(0);
    return entry;
}

Result<SiteStore> site_store_from_json(Json const& value)
{
    auto fields = TRY(RecordFields::of(value, "SiteStore"));
    SiteStore store;
    store.version = TRY(fields.required("version", json_to_uint32));
    store.sites = TRY(fields.list("sites", site_entry_from_json));
    return store;
}

Json site_store_to_json(SiteStore const& store)
{
    Json sites = Json::array();
    // Entries are written in vector order; their `order` field is saved but does not sort them.
    for (auto const& site : store.sites) {
        Json entry = Json::object();
        entry["id"] = site.id;
        entry["label"] = site.label;
        entry["url"] = site.url;
        entry["account"] = site.account;
        entry["order"] = site.order;
        sites.push_back(std::move(entry));
    }
    Json root = Json::object();
    root["version"] = store.version;
    root["sites"] = std::move(sites);
    return root;
}

Result<std::filesystem::path> sites_json_path(Platform::PathResolver const& paths)
{
    return json_store_path(paths, "sites.json");
}

Result<SiteStore> sites_load(Platform::PathResolver const& paths)
{
    // The inner TRY returns a path failure before any read is attempted.
    auto store = TRY(read_json_store(TRY(sites_json_path(paths)), site_store_from_json));
    // No value means there was no content to read, which is not an error.
    return store.value_or(SiteStore {});
}

Result<void> sites_save(Platform::PathResolver const& paths, SiteStore const& store)
{
    return write_json_store(TRY(sites_json_path(paths)), site_store_to_json(store));
}

} // namespace Quill
