#include "mail/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/System.h"
#include "mail/CloudSyncCommands.h"
#include "mail/Digest.h"
#include "mail/MailAi.h"
#include "mail/OnDemand.h"
#include "mail/Queries.h"
#include "mail/ReadState.h"
#include "mail/Sanitize.h"
#include "mail/Store.h"
#include "mail/SyncCommands.h"
#include "mail/gmail/GmailCommands.h"

#include <array>
#include <fmt/format.h>

namespace Quill {

template<>
struct JsonArg<SaveAccount> {
    static Result<SaveAccount> read(Json const& value) { return save_account_from_json(value); }
};

Result<SaveAccount> save_account_from_json(Json const& value)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected an account", json_type_name(value)));
    auto member = [&](char const* key) -> Result<Json const*> {
        auto found = value.find(key);
        if (found == value.end())
            return fail(fmt::format("missing field `{}`", key));
        return &*found;
    };
    auto field = [](char const* key, auto read) -> decltype(read()) {
        auto value = read();
        if (!value)
            return fail(fmt::format("field `{}`: {}", key, value.error()));
        return value;
    };
    SaveAccount account;
    account.id = TRY(field("id", [&]() -> Result<std::string> { return json_to_string(*TRY(member("id"))); }));
    account.display_name = TRY(
        field("displayName", [&]() -> Result<std::string> { return json_to_string(*TRY(member("displayName"))); }));
    account.config = TRY(
        field("config", [&]() -> Result<AccountConfig> { return account_config_from_json(*TRY(member("config"))); }));
    if (auto found = value.find("password"); found != value.end() && !found->is_null())
        account.password = TRY(field("password", [&] { return json_to_string(*found); }));
    return account;
}

namespace {

// Pure reads go without the authorizer on a read-only connection; everything else is guarded and read-write.
constexpr DbCallOptions READ_ONLY { .access = DbAccess::ReadOnly, .guarded = false };

std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// The lists, the detail and the HTML view read what senders wrote (titles, addresses, bodies, markup), so their work
// grows with outside content: they run in the blocking pool, never on the main thread. The counts stay synchronous.
void register_view_commands(CommandRegistry& registry)
{
    registry.add_async("mail_inbox", { "id", "limit", "offset" },
        [](std::optional<std::string> id, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset,
            AppDb db) {
            return db.run(READ_ONLY, [&](Connection& connection) -> DbResult<Json> {
                return mail_rows_json(
                    TRY(mail_inbox_query(connection, limit.value_or(50), offset.value_or(0), view_of(id))));
            });
        });

    registry.add_sync("mail_unread_count", { "id" }, [](std::optional<std::string> id, AppDb db) {
        return db.run(READ_ONLY, [&](Connection& connection) { return count_unread_mail(connection, view_of(id)); });
    });

    registry.add_async("mail_unread_rows", { "limit", "id" },
        [](std::optional<std::int64_t> limit, std::optional<std::string> id, AppDb db) {
            return db.run(READ_ONLY, [&](Connection& connection) -> DbResult<Json> {
                return mail_rows_json(TRY(mail_unread_query(connection, limit.value_or(40), view_of(id))));
            });
        });

    registry.add_sync("mail_unread_counts", {}, [](AppDb db) {
        return db.run(READ_ONLY, [](Connection& connection) -> DbResult<Json> {
            Json list = Json::array();
            for (auto const& [connector_id, unread] : TRY(mail_unread_by_connector(connection))) {
                Json entry = Json::object();
                entry["connectorId"] = connector_id;
                entry["unread"] = unread;
                list.push_back(std::move(entry));
            }
            return list;
        });
    });

    registry.add_async("mail_detail", { "itemId" }, [](std::int64_t item_id, AppDb db) {
        return db.run(READ_ONLY, [&](Connection& connection) -> DbResult<Json> {
            return mail_detail_json(TRY(mail_detail_load(connection, item_id)));
        });
    });

    // Bodies of the newest BODY_WINDOW messages of an account are never released by hand.
    registry.add_sync("mail_release_body", { "itemId" }, [](std::int64_t item_id, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<bool> {
            if (TRY(mail_newer_count(connection, item_id)) < BODY_WINDOW)
                return false;
            std::array<std::int64_t, 1> ids { item_id };
            return TRY(release_stored_body(connection, ids)) > 0;
        });
    });
}

void register_account_commands(CommandRegistry& registry)
{
    registry.add_sync("mail_accounts", {}, [](AppDb db) {
        return db.run(READ_ONLY, [](Connection& connection) -> DbResult<Json> {
            Json list = Json::array();
            for (auto const& row : TRY(mail_connectors_list(connection)))
                list.push_back(mail_connector_row_json(row));
            return list;
        });
    });

    // A synchronous command: the credential store is written on the calling (main) thread.
    registry.add_sync("mail_account_save", { "account" }, [](SaveAccount account, AppDb db) {
        return db.run({ .marks_sync_dirty = true }, [&](Connection& connection) {
            return mail_account_upsert(
                connection, account.id, account.display_name, account.config, account.password, true);
        });
    });

    registry.add_sync("mail_account_delete", { "id" }, [](std::string id, AppDb db) {
        return db.run(
            { .marks_sync_dirty = true }, [&](Connection& connection) { return mail_account_remove(connection, id); });
    });
}

void register_html_and_digest_commands(CommandRegistry& registry)
{
    // Sanitised on every call from the stored raw HTML, which is never answered as it is; in the blocking pool, as
    // what the markup makes the parser build is bounded but not small.
    registry.add_async("mail_html", { "itemId", "remote" }, [](std::int64_t item_id, bool remote, AppDb db) {
        return db.run(READ_ONLY, [&](Connection& connection) -> DbResult<Json> {
            auto stored = TRY(connection.query_optional(
                "SELECT body_html_raw FROM mail_message WHERE item_id = ?1",
                [](Statement& statement) { return statement.column_optional_text(0); }, item_id));
            if (!stored || !*stored)
                return Json(nullptr);
            auto rendered = render_document(**stored, remote);
            Json view = Json::object();
            view["html"] = std::move(rendered.page);
            view["blockedImages"] = rendered.blocked_images;
            return view;
        });
    });

    // The selection, the kept row and the model call run in one blocking job; the row it writes is not synced.
    registry.add_async("mail_digest", { "lang", "force", "accounts" },
        [](std::string lang, std::optional<bool> force, std::optional<std::vector<std::string>> accounts, AppDb db) {
            return db.run_with_handle({}, [&](DbHandle const& handle) -> DbResult<Json> {
                auto chosen = accounts.value_or(std::vector<std::string>());
                return Json(TRY(mail_digest_run(handle, lang, force.value_or(false), chosen, now_ms())));
            });
        });
}

} // namespace

void register_mail_commands(CommandRegistry& registry)
{
    register_view_commands(registry);
    register_account_commands(registry);
    register_html_and_digest_commands(registry);
    register_mail_sync_commands(registry);
    register_mail_on_demand_commands(registry);
    register_mail_read_state_commands(registry);
    register_mail_ai_commands(registry);
    register_gmail_commands(registry);
    register_cloud_sync_commands(registry);
}

Feature mail_feature()
{
    return { .name = "mail", .register_commands = register_mail_commands };
}

Feature cloud_sync_feature()
{
    // Commands live with mail's; this record only carries the two loops, so the feature list can start them after
    // every other background service.
    return { .name = "cloud-sync", .background_services = cloud_sync_services() };
}

} // namespace Quill
