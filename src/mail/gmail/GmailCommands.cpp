/*
 * Connects the Gmail sign-in, the query for a built-in client and the withdrawal of an
 * authorisation to the command registry. The sign-in argument is read by a strict JSON reader,
 * reached through the JsonArg specialisation, before the browser flow runs on a blocking thread.
 * The flow's result then becomes the JSON answer, with a runtime failure and a failure of the flow
 * itself reported separately.
 */
#include "mail/gmail/GmailCommands.h"

#include "commands_decl/AppDb.h"
#include "lib/Runtime.h"
#include "mail/TaskFailure.h"

#include <fmt/format.h>

namespace Quill {

// Lets the registry build the request from the raw argument. It has to stand ahead of
// register_gmail_commands, whose handler uses this type as a parameter.
template<>
struct JsonArg<Gmail::GmailAuthRequest> {
    static Result<Gmail::GmailAuthRequest> read(Json const& value) { return gmail_auth_request_from_json(value); }
};

Result<Gmail::GmailAuthRequest> gmail_auth_request_from_json(Json const& value)
{
    // The order is shared by three things: the array form, the `fields` table below and the error
    // texts. The first five entries pair with `fields` by index; "mailbox" is last and is read on
    // its own because it may be null.
    static constexpr char const* KEYS[] = { "id", "displayName", "email", "clientId", "clientSecret", "mailbox" };
    auto text = [](char const* key, Json const& member) -> Result<std::string> {
        auto read = json_to_string(member);
        if (!read)
            return fail(fmt::format("field `{}`: {}", key, read.error()));
        return read;
    };
    auto mailbox = [&](Json const& member) -> Result<std::optional<std::string>> {
        if (member.is_null())
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(text("mailbox", member)));
    };

    Gmail::GmailAuthRequest request;
    // Points into `request`, so both forms fill the same members through one index: index 2 is
    // "email" and writes request.email.
    std::string* fields[]
        = { &request.id, &request.display_name, &request.email, &request.client_id, &request.client_secret };
    if (value.is_array()) {
        // The array form cannot leave the mailbox out; it has to pass null at index 5.
        if (value.size() != 6)
            return fail(fmt::format("invalid length {}, expected 6 values", value.size()));
        for (std::size_t index = 0; index < 5; ++index)
            *fields[index] = TRY(text(KEYS[index], value[index]));
        request.mailbox = TRY(mailbox(value[5]));
        return request;
    }
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a sign-in request", json_type_name(value)));
    // Required members are checked in KEYS order, so with several missing the error names the
    // first of them.
    for (std::size_t index = 0; index < 5; ++index) {
        auto found = value.find(KEYS[index]);
        if (found == value.end())
            return fail(fmt::format("missing field `{}`", KEYS[index]));
        *fields[index] = TRY(text(KEYS[index], *found));
    }
    if (auto found = value.find("mailbox"); found != value.end())
        request.mailbox = TRY(mailbox(*found));
    return request;
}

void register_gmail_commands(CommandRegistry& registry, Gmail::SignInOptions options)
{
    registry.add_async("gmail_authorize", { "req", "opener" },
        [options](Gmail::GmailAuthRequest request, State<Platform::Opener> opener, AppDb db) -> ErrorOr<Json> {
            // The sign-in waits for the browser for minutes: one blocking-pool thread holds it, the task only waits.
            auto outcome = Runtime::shared().block_on([&] {
                // The flow writes the account's row, hence the dirty mark, which gmail_revoke does
                // not ask for. Capturing by reference works because block_on returns only once the
                // work has ended.
                return db.run_with_handle({ .marks_sync_dirty = true }, [&](DbHandle const& handle) {
                    return Gmail::gmail_authorize_flow(request, handle, *opener, options);
                });
            });
            // This outer layer fails only when the task did not complete. An error of the sign-in
            // itself sits one layer further in and is passed on by the TRY below with its own
            // text.
            if (!outcome)
                return std::unexpected(
                    Error::message(task_failure_error("oauth.task", "授权任务失败", outcome.error())));
            auto result = TRY(std::move(*outcome));
            Json answer = Json::object();
            answer["email"] = result.address;
            answer["uidValidity"] = result.uid_validity;
            return answer;
        });

    // Whether the build carries a registration; the values themselves never leave the core.
    registry.add_sync(
        "gmail_builtin_client", {}, [] { return Result<bool>(Gmail::builtin_gmail_client().has_value()); });

    // Withdraws the stored authorisation only: the account, its folder, its mail and its UIDs stay.
    registry.add_sync("gmail_revoke", { "id" }, [](std::string id, AppDb db) {
        // The handle goes unused, since the deletion touches the credential store and not the
        // database.
        return db.run_with_handle({}, [&](DbHandle const&) { return Gmail::gmail_delete_auth(id); });
    });
}

} // namespace Quill
