/*
 * Turns Gmail credentials into JSON and back, keeps them in the credential store under a
 * per-account key, and trades OAuth forms for tokens at the token endpoint. Loading a session
 * reads the stored record through the strict parser, then adds a client pair and a snapshot of the
 * endpoints. A code exchange posts its form through gmail_token_request and turns the relative
 * lifetime in the answer into an absolute time. A save writes the whole record, so an Auth that
 * came without a refresh token must pass through gmail_keep_refresh_token first. The endpoint set
 * is shared by the process and sits behind a mutex.
 */
#include "mail/gmail/GmailAuth.h"

#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "credentials/Credentials.h"
#include "mail/Account.h"

#include <fmt/format.h>
#include <mutex>

namespace Quill::Gmail {

namespace {

// Guards s_endpoints. Both accessors copy or move the whole struct under it, so no reader sees
// half of a change.
std::mutex s_endpoints_lock;
GoogleEndpoints s_endpoints;

// A JSON member that must be there, for the strict readers below.
Result<Json const*> required_member(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end())
        return fail(fmt::format("missing field `{}`", key));
    // The pointer leads into `object`, so the parsed document must outlive it.
    return &*found;
}

// Runs `read` and puts the key in front of its error, so the text says which member failed. A
// missing member gets both parts: "field `clientId`: missing field `clientId`".
template<typename Read>
auto field(char const* key, Read read) -> decltype(read())
{
    auto value = read();
    if (!value)
        return fail(fmt::format("field `{}`: {}", key, value.error()));
    return value;
}

// Null reads as no value, while a value of another type than string is an error. An absent member
// never gets here: the callers look it up first and leave their optional empty.
Result<std::optional<std::string>> optional_string(Json const& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(json_to_string(value)));
}

} // namespace

// Hands out a copy, so a caller works with one consistent set even if the setting changes while
// its requests run.
GoogleEndpoints google_endpoints()
{
    std::lock_guard lock(s_endpoints_lock);
    return s_endpoints;
}

void set_google_endpoints(GoogleEndpoints endpoints)
{
    std::lock_guard lock(s_endpoints_lock);
    s_endpoints = std::move(endpoints);
}

// A base that does not parse as a URL gives an empty host name, not an error.
std::string gmail_api_host_name(GoogleEndpoints const& endpoints)
{
    auto url = Url::parse(endpoints.api_base);
    return url ? url->host() : std::string();
}

std::string auth_to_json(Auth const& auth)
{
    Json object = Json::object();
    object["clientId"] = auth.client_id;
    object["clientSecret"] = auth.client_secret;
    object["accessToken"] = auth.access_token;
    // The key is written even without a token, as null, which auth_from_json reads back as an
    // empty optional.
    object["refreshToken"] = auth.refresh_token ? Json(*auth.refresh_token) : Json(nullptr);
    object["expiresAtMs"] = auth.expires_at_ms;
    return json_compact(object);
}

Result<Auth> auth_from_json(std::string_view text)
{
    auto value = TRY(parse_json_strict(text));
    Auth auth;
    // The array form has no keys to look up, so position decides and the length must be exactly
    // five. A missing refresh token has to be written as null at index 3; leaving it out gives
    // four values and a refusal.
    if (value.is_array()) {
        if (value.size() != 5)
            return fail(fmt::format("invalid length {}, expected 5 values", value.size()));
        auth.client_id = TRY(json_to_string(value[0]));
        auth.client_secret = TRY(json_to_string(value[1]));
        auth.access_token = TRY(json_to_string(value[2]));
        auth.refresh_token = TRY(optional_string(value[3]));
        auth.expires_at_ms = TRY(json_to_int64(value[4]));
        return auth;
    }
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected credentials", json_type_name(value)));
    auth.client_id = TRY(field(
        "clientId", [&]() -> Result<std::string> { return json_to_string(*TRY(required_member(value, "clientId"))); }));
    auth.client_secret = TRY(field("clientSecret",
        [&]() -> Result<std::string> { return json_to_string(*TRY(required_member(value, "clientSecret"))); }));
    auth.access_token = TRY(field("accessToken",
        [&]() -> Result<std::string> { return json_to_string(*TRY(required_member(value, "accessToken"))); }));
    // The one optional key: absent and null both end as an empty optional, but a number or an
    // object here fails the whole read.
    if (auto found = value.find("refreshToken"); found != value.end())
        auth.refresh_token = TRY(field("refreshToken", [&] { return optional_string(*found); }));
    auth.expires_at_ms = TRY(field("expiresAtMs",
        [&]() -> Result<std::int64_t> { return json_to_int64(*TRY(required_member(value, "expiresAtMs"))); }));
    return auth;
}

std::string gmail_auth_key(std::string_view id)
{
    return scoped_secret_key(gmail_secret_ref(id));
}

// Nothing is merged with an earlier record: an empty refresh token is stored as null.
ErrorOr<void> gmail_auth_save(std::string_view id, Auth const& auth)
{
    return cred_write(MAIL_CREDENTIAL_SERVICE, gmail_auth_key(id), auth_to_json(auth));
}

// Has three outcomes that callers must keep apart: an error when the store fails or the record
// does not parse, an empty optional when nothing is stored, and otherwise the credentials.
ErrorOr<std::optional<Auth>> gmail_auth_read(std::string_view id)
{
    // The bare reference goes in here, not gmail_auth_key, because this lookup works out the
    // scoped name itself and needs the bare one for its fallback.
    auto secret = TRY(cred_read_scoped(MAIL_CREDENTIAL_SERVICE, gmail_secret_ref(id)));
    if (!secret)
        return std::optional<Auth>();
    auto auth = auth_from_json(*secret);
    if (!auth)
        return std::unexpected(Error::message("Gmail 凭据损坏，请重新授权：" + auth.error()));
    return std::optional<Auth>(std::move(*auth));
}

ErrorOr<void> gmail_delete_auth(std::string_view id)
{
    auto key = gmail_auth_key(id);
    // Comes first and must succeed: on an error the function returns before it touches the bare
    // entry.
    TRY(cred_delete(MAIL_CREDENTIAL_SERVICE, key));
    // With no scope set both names are equal and the entry is already gone, so the second delete
    // is skipped.
    if (auto bare = gmail_secret_ref(id); bare != key)
        (void)cred_delete(MAIL_CREDENTIAL_SERVICE, bare);
    return {};
}

Net::HttpClientConfig gmail_client_config()
{
    return {
        .user_agent = {},
        .connect_timeout = std::chrono::seconds(15),
        .timeout = std::chrono::seconds(60),
    };
}

ErrorOr<Net::HttpClientPair> build_gmail_clients()
{
    auto clients = Net::build_http_clients(gmail_client_config());
    if (!clients)
        return std::unexpected(Error::message("创建 HTTPS 客户端失败：" + Net::error_chain_text(clients.error())));
    return std::move(*clients);
}

ErrorOr<GmailSession> gmail_auth_load(std::string_view id)
{
    // Read before the clients are built, so an account without credentials fails with the sign-in
    // hint and no client is set up for it.
    auto auth = TRY(gmail_auth_read(id));
    if (!auth)
        return std::unexpected(Error::message("这个 Gmail 账号还没有授权。请先点「用 Google 登录」完成一次授权。"));
    auto clients = TRY(build_gmail_clients());
    return GmailSession { std::move(*auth), std::string(id), std::move(clients), google_endpoints() };
}

std::string form_body(FormPairs const& pairs)
{
    std::string body;
    for (auto const& [key, value] : pairs) {
        // Testing the body for emptiness is enough to place the separators, since each pair adds
        // at least its "=". The pairs (a, 1) and (b, 2) give "a=1&b=2".
        if (!body.empty())
            body += '&';
        body += form_urlencode(key);
        body += '=';
        body += form_urlencode(value);
    }
    return body;
}

Result<TokenResponse> token_response_from_json(std::string_view text)
{
    auto value = TRY(parse_json_strict(text));
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a token answer", json_type_name(value)));
    TokenResponse response;
    response.access_token = TRY(field("access_token",
        [&]() -> Result<std::string> { return json_to_string(*TRY(required_member(value, "access_token"))); }));
    if (auto found = value.find("refresh_token"); found != value.end())
        response.refresh_token = TRY(field("refresh_token", [&] { return optional_string(*found); }));
    // Without this member the lifetime stays 0, which token_expiry turns into the arrival time
    // itself.
    if (auto found = value.find("expires_in"); found != value.end())
        response.expires_in = TRY(field("expires_in", [&] { return json_to_int64(*found); }));
    return response;
}

// Used both for refusals of the token endpoint and for the `error` parameter of the browser
// callback. The match is exact, and an unknown code gets the general hint at the end. The views
// point at string literals, so they stay valid after the call.
std::string_view gmail_oauth_error_text(std::string_view code)
{
    if (code == "invalid_grant")
        return "授权码已失效或已被使用过。重新点一次「用 Google 登录」。";
    if (code == "redirect_uri_mismatch")
        return "回调地址与 OAuth 客户端登记的不一致；本应用用 127.0.0.1 随机端口，客户端类型必须是「桌面应用」。";
    if (code == "deleted_client")
        return "Google Cloud 里这个 OAuth 客户端已被删除，重建一个再填进来。";
    if (code == "org_internal")
        return "OAuth 客户端被限制为组织内部使用，个人 Gmail 账号无法授权。";
    if (code == "admin_policy_enforced")
        return "这个 Google Workspace 账号的管理员禁止了第三方应用访问。";
    if (code == "access_denied")
        return "你点了拒绝。要收信必须同意「只读」这一档权限。";
    return "换一个时间再试；若反复出现，检查 Google Cloud 里 Gmail API 是否已启用。";
}

// What a refusing token endpoint said: its OAuth error code with our hint, else the start of its body.
static std::string token_refusal_detail(std::string_view body)
{
    // Looser than the reader for good answers: a repeated key does not stop the error code from
    // being shown. A body that is no JSON object, or has no non-empty "error" string, falls
    // through to the raw text.
    if (auto value = parse_json_strict(body, { .refuse_duplicate_keys = false }); value && value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string() && !error->get_ref<std::string const&>().empty()) {
            auto const& code = error->get_ref<std::string const&>();
            std::string description;
            if (auto found = value->find("error_description"); found != value->end() && found->is_string())
                description = found->get<std::string>();
            return fmt::format("{}（{}）{}", code, gmail_oauth_error_text(code), description);
        }
    }
    // Counts Unicode scalars, not bytes, so the cut does not split a character; a page of 5000
    // characters is quoted up to its 200th.
    return std::string(first_scalars(utf8_lossy(body), 200));
}

ErrorOr<TokenResponse> gmail_token_request(
    Net::HttpClientPair const& clients, std::string_view token_endpoint, FormPairs const& form)
{
    Net::HttpRequest request(Net::BodyLimit { GMAIL_TOKEN_ANSWER_LIMIT });
    request.method = "POST";
    request.url = std::string(token_endpoint);
    request.header("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_body(form);
    // A POST that timed out may have been processed: the fallback rule does not send it again then.
    auto response = Net::send_with_proxy_fallback(clients, request);
    // An answer whose body broke off (or ran past the limit) counts as an answer with an empty body.
    if (!response && response.error().kind == Net::HttpErrorKind::Body && response.error().status != 0) {
        // Keeps the status, so a refusal with a broken body is still reported as a refusal with
        // its HTTP code. With a 2xx status the empty body fails in the JSON reader further down.
        Net::HttpResponse empty;
        empty.status = response.error().status;
        response = std::move(empty);
    }
    if (!response)
        return std::unexpected(Error::message("连不上 Google 授权服务器：" + Net::error_chain_text(response.error())));
    // A body cut at the limit is treated as empty, so a partial answer is neither parsed nor
    // quoted.
    std::string_view body = response->body_limit_reached ? std::string_view() : std::string_view(response->body);
    auto status = response->status;
    if (status >= 200 && status <= 299) {
        // Tested before parsing, otherwise the cut answer would be reported as invalid JSON. The
        // limit prints as 1024 KiB.
        if (response->body_limit_reached)
            return std::unexpected(Error::message(
                fmt::format("Google 授权服务器的应答超过 {} KiB，没有读完", GMAIL_TOKEN_ANSWER_LIMIT / 1024)));
        auto token = token_response_from_json(body);
        if (!token)
            return std::unexpected(Error::message("Google 返回的令牌不是合法 JSON：" + token.error()));
        return std::move(*token);
    }
    return std::unexpected(
        Error::message(fmt::format("Google 拒绝了换取令牌的请求（HTTP {}）：{}", status, token_refusal_detail(body))));
}

std::int64_t token_expiry(std::int64_t now, std::int64_t expires_in)
{
    // With now = 1000000, a lifetime of 3600 gives 1000000 + 3600 * 1000 = 4600000, and a lifetime
    // of -5 counts as 0 and gives 1000000.
    auto seconds = std::max<std::int64_t>(expires_in, 0);
    // A huge expires_in would overflow; such a token simply never expires in our lifetime.
    if (seconds > (INT64_MAX - now) / 1000)
        return INT64_MAX;
    return now + seconds * 1000;
}

ErrorOr<Auth> gmail_exchange_code(Net::HttpClientPair const& clients, std::string_view token_endpoint,
    std::string_view client_id, std::string_view client_secret, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri)
{
    // The redirect URI must equal the one in the authorization URL, and the verifier must be the
    // one whose hash went out there as the challenge; the token endpoint compares both.
    auto token = TRY(gmail_token_request(clients, token_endpoint,
        {
            { "grant_type", "authorization_code" },
            { "code", std::string(code) },
            { "client_id", std::string(client_id) },
            { "client_secret", std::string(client_secret) },
            { "redirect_uri", std::string(redirect_uri) },
            { "code_verifier", std::string(code_verifier) },
        }));
    // The client registration is stored beside the tokens because a later refresh has to name the
    // client they were issued to. The clock is read after the answer has arrived.
    return Auth {
        .client_id = std::string(client_id),
        .client_secret = std::string(client_secret),
        .access_token = std::move(token.access_token),
        .refresh_token = std::move(token.refresh_token),
        .expires_at_ms = token_expiry(now_ms(), token.expires_in),
    };
}

ErrorOr<Auth> gmail_keep_refresh_token(std::string_view id, Auth auth)
{
    if (auth.refresh_token)
        return auth;
    // The store is read only when the new answer brought no refresh token. An account with nothing
    // stored keeps the empty optional, while a failing read fails the call.
    if (auto stored = TRY(gmail_auth_read(id)))
        auth.refresh_token = std::move(stored->refresh_token);
    return auth;
}

} // namespace Quill::Gmail
