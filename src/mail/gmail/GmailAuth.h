#pragma once

// The credentials of a Gmail account (OAuth tokens and the client registration they were issued to), where they
// live in the credential store, the session every Gmail request works with, and the calls of Google's token
// endpoint.

#include "common/Error.h"
#include "common/Json.h"
#include "common/Result.h"
#include "net/HttpClientPair.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quill::Gmail {

// Google's addresses. A process-wide setting: the defaults are Google's public endpoints, tests point every one at
// a loopback fake before anything uses them.
struct GoogleEndpoints {
    // The OAuth 2.0 token endpoint (code exchange and refresh).
    std::string token_endpoint { "https://oauth2.googleapis.com/token" };
    // The OAuth 2.0 authorization endpoint the browser is sent to.
    std::string auth_endpoint { "https://accounts.google.com/o/oauth2/v2/auth" };
    // The base of the Gmail REST interface; its host name is also an account's `host`.
    std::string api_base { "https://gmail.googleapis.com/gmail/v1" };
    // The only scope asked for: reading mail.
    std::string readonly_scope { "https://www.googleapis.com/auth/gmail.readonly" };
};

GoogleEndpoints google_endpoints();
void set_google_endpoints(GoogleEndpoints endpoints);

// The host name of the REST base ("gmail.googleapis.com"), as written into the account row and its tombstone.
std::string gmail_api_host_name(GoogleEndpoints const& endpoints);

// Gmail answers carry whole raw messages (up to about 35 MB once base64url-encoded); a longer body is refused.
inline constexpr std::size_t GMAIL_BODY_LIMIT = 64 * 1024 * 1024;
// The token endpoint answers with a few hundred bytes (a token, its lifetime, its scope); a longer body is refused,
// so that its JSON cannot build hundreds of megabytes from the mail limit above.
inline constexpr std::size_t GMAIL_TOKEN_ANSWER_LIMIT = 1024 * 1024;

// The credentials of one Gmail account.
struct Auth {
    std::string client_id;
    std::string client_secret;
    std::string access_token;
    std::optional<std::string> refresh_token;
    // When the access token expires (Unix ms). Stored, never consulted: a token is refreshed only on HTTP 401.
    std::int64_t expires_at_ms { 0 };

    bool operator==(Auth const&) const = default;
};

// Compact JSON, keys "clientId", "clientSecret", "accessToken", "refreshToken" (null for none), "expiresAtMs".
std::string auth_to_json(Auth const& auth);
// Strict: an object with the four required keys ("refreshToken" may be absent or null; a repeated key refused;
// other keys ignored), or an array of the five values in field order. Error texts never quote the value read.
Result<Auth> auth_from_json(std::string_view text);

// "gmail:<id>", prefixed by the active data scope's id and "::" while one is set.
std::string gmail_auth_key(std::string_view id);

ErrorOr<void> gmail_auth_save(std::string_view id, Auth const& auth);
// The stored credentials; an entry found only under the bare "gmail:<id>" is moved to the scoped name (failures of
// that move ignored).
ErrorOr<std::optional<Auth>> gmail_auth_read(std::string_view id);
// Removes the scoped entry, then the bare one when that name differs (its failure ignored). Nothing goes to Google.
ErrorOr<void> gmail_delete_auth(std::string_view id);

// The clients of a Gmail session or sign-in: 15 s to connect, 60 s per request, no user agent of their own.
Net::HttpClientConfig gmail_client_config();
// Through the system proxy and direct; a failure reads "创建 HTTPS 客户端失败：…".
ErrorOr<Net::HttpClientPair> build_gmail_clients();

// What every call of the REST interface works with. A refresh replaces `auth` in place.
struct GmailSession {
    Auth auth;
    std::string connector_id;
    Net::HttpClientPair clients;
    GoogleEndpoints endpoints;
};

// The stored credentials with a fresh client pair; fails when the account was never authorised.
ErrorOr<GmailSession> gmail_auth_load(std::string_view id);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "k=v&k=v" with both sides form-encoded.
std::string form_body(FormPairs const& pairs);

struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expires_in { 0 };
};

// Strict read of the token endpoint's answer: "access_token" required, "refresh_token" a string or null,
// "expires_in" an integer (0 when absent); other keys ignored.
Result<TokenResponse> token_response_from_json(std::string_view text);

// One POST of `form` to the token endpoint. The form carries secrets: it never appears in a text or a log line.
ErrorOr<TokenResponse> gmail_token_request(
    Net::HttpClientPair const& clients, std::string_view token_endpoint, FormPairs const& form);

// The hint for an OAuth error code.
std::string_view gmail_oauth_error_text(std::string_view code);

// The expiry of a token that arrived at `now` and lives `expires_in` seconds (negative counts as 0).
std::int64_t token_expiry(std::int64_t now, std::int64_t expires_in);

ErrorOr<Auth> gmail_exchange_code(Net::HttpClientPair const& clients, std::string_view token_endpoint,
    std::string_view client_id, std::string_view client_secret, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri);

// Without a refresh token of its own, `auth` takes that of the account's stored credentials (if any).
ErrorOr<Auth> gmail_keep_refresh_token(std::string_view id, Auth auth);

} // namespace Quill::Gmail
