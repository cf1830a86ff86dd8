#pragma once

#include "common/Json.h"
#include "common/Result.h"
#include "lib/App.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

struct StoredUser {
    std::string id;
    std::string email;
    std::string username;
};

// The signed-in session the interface hands over: the cloud service's bearer token and its user.
struct StoredSession {
    std::string token;
    StoredUser user;
    // Kept for the interface, never interpreted here.
    std::int64_t synced_at { 0 };
};

// Reads a session object: members in any order, unknown members ignored, `syncedAt` 0 when absent; a missing
// member or one of the wrong type makes it unreadable (the reason names the member).
Result<StoredSession> stored_session_from_json(Json const& value);
// Strict text reading: a member that occurs twice is refused as well.
Result<StoredSession> parse_stored_session(std::string_view text);
// {token, user {id, email, username}, syncedAt} in that order.
Json stored_session_to_json(StoredSession const& session);

// "account.json" in the application data folder, which is created when missing.
Result<std::filesystem::path> account_json_path(App& app);

// The stored token without surrounding white space, when a readable session with a non-blank token exists.
std::optional<std::string> load_account_session(App& app);

// The same, together with the signed-in user.
struct SignedInSession {
    std::string token;
    StoredUser user;
};
std::optional<SignedInSession> load_signed_in_session(App& app);

// The commands' work: the stored session or null; save through a private temporary file; remove.
Result<Json> accounts_session_load(App& app);
Result<void> accounts_session_save(App& app, StoredSession const& session);
Result<void> accounts_session_clear(App& app);

} // namespace Quill
