#pragma once

// The browser sign-in of a Gmail account: OAuth 2.0's authorization-code grant with PKCE (S256) and a redirect to a
// listener on the loopback address, then the code exchange, the account address from the profile, the account row
// and its first listing.

#include "common/Error.h"
#include "common/Result.h"
#include "common/System.h"
#include "mail/gmail/GmailAuth.h"
#include "platform/Opener.h"
#include "storage/Database.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Gmail {

// An OAuth client registered at Google as a desktop application.
struct ClientRegistration {
    std::string id;
    std::string secret;

    bool operator==(ClientRegistration const&) const = default;
};

// Both values trimmed; none unless both are non-empty.
std::optional<ClientRegistration> gmail_client_from_request(std::string_view id, std::string_view secret);
// The registration the build carries (CMake's QUILL_GMAIL_CLIENT_ID and QUILL_GMAIL_CLIENT_SECRET, empty unless a
// packager fills them), by the same rule.
std::optional<ClientRegistration> builtin_gmail_client();

// The argument of a sign-in.
struct GmailAuthRequest {
    std::string id;
    std::string display_name;
    std::string email; // carried, never used: the address always comes from the profile
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> mailbox; // the label to mirror; "INBOX" when absent or blank
};

// How long the sign-in waits for the browser.
struct OAuthWaitTimings {
    // The whole wait for a usable redirect. Default 180 s.
    std::chrono::milliseconds limit { std::chrono::seconds(180) };
    // Between two looks at the listener. Default 100 ms.
    std::chrono::milliseconds poll { 100 };
    // Reading one browser connection. Default 5 s.
    std::chrono::milliseconds read { std::chrono::seconds(5) };
};

// The most read of one browser request.
inline constexpr std::size_t OAUTH_REQUEST_LIMIT = 8192;

struct SignInOptions {
    OAuthWaitTimings timings {};
    // The registration used when neither the request nor the stored credentials name one. Default: the build's.
    std::optional<ClientRegistration> builtin { builtin_gmail_client() };
    // The clients of the code exchange, built once the browser has sent the code. Default: those of a Gmail session
    // (gmail_client_config).
    Net::HttpClientConfig clients { gmail_client_config() };
};

struct Pkce {
    std::string verifier; // 43 characters of base64url
    std::string challenge; // base64url of the SHA-256 of the verifier's text
};
// The verifier from the bytes of two random UUIDs.
Result<Pkce> make_pkce();

// The authorization endpoint with its nine pairs in their order, values form-encoded.
std::string gmail_authorization_url(GoogleEndpoints const& endpoints, std::string_view client_id,
    std::string_view redirect_uri, std::string_view code_challenge, std::string_view state);

// What one request from the browser means for the wait.
struct RedirectOutcome {
    enum class Kind {
        KeepWaiting, // answered; the wait goes on
        Code, // the sign-in's code
        Failure, // the sign-in ends with `text`
    };
    Kind kind { Kind::KeepWaiting };
    std::string page; // the text shown in the browser
    std::string text; // the code, or the failure
};
// Reads one request (as much as was received) against the sign-in's state.
RedirectOutcome read_redirect_request(std::string_view request, std::string_view state);

// The HTTP response carrying the small page with `text`.
std::string oauth_redirect_page(std::string_view text);

// Waits for the redirect on a bound, listening socket: the authorization code, or why there is none. Requests that
// carry neither code nor error (a site icon) are answered and the wait goes on; the deadline is checked before
// every accept.
ErrorOr<std::string> gmail_oauth_wait(int listener, std::string_view state, OAuthWaitTimings const& timings);

// The account address from the profile of a loaded session (a failed load passes up); empty when the answer has
// none.
ErrorOr<std::string> gmail_profile(ErrorOr<GmailSession> session);

// Writes the account's connector row (backend 'gmail') and revives its tombstone. An existing row keeps its kind,
// visibility, enabled state, creation time and first secret reference.
ErrorOr<void> gmail_connector_upsert(Connection const& connection, std::string_view id, std::string_view display_name,
    std::string_view address, std::string_view mailbox, std::int64_t now = now_ms());

// The first complete listing (which numbers every message) and the folder row with UIDVALIDITY 1; always 1.
ErrorOr<std::uint32_t> gmail_onboard(DbHandle const& handle, std::string_view id, std::string_view mailbox);

struct SignInResult {
    std::string address;
    std::uint32_t uid_validity { 0 };
};

// The whole sign-in, from choosing the registration to the folder row. `opener` shows the authorization page in
// the user's browser.
ErrorOr<SignInResult> gmail_authorize_flow(GmailAuthRequest const& request, DbHandle const& handle,
    Platform::Opener& opener, SignInOptions const& options = {});

} // namespace Quill::Gmail
