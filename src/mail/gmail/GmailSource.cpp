#include "mail/gmail/GmailSource.h"

#include "common/Crypto.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "mail/HeaderFields.h"
#include "mail/Mime.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <unordered_map>

namespace Quill::Gmail {

namespace {

// The part of a URL between "//" and the next "/", as failure texts name the service.
std::string_view url_authority(std::string_view url)
{
    auto start = url.find("//");
    if (start == std::string_view::npos)
        return url;
    auto rest = url.substr(start + 2);
    return rest.substr(0, rest.find('/'));
}

std::string_view status_hint(std::uint16_t status)
{
    switch (status) {
    case 401:
        return "授权已失效（可能被撤销，或客户端被删）。重新点「用 Google 登录」。";
    case 403:
        return "权限不足或 API 未启用：检查 Google Cloud 里是否开启了 Gmail API，以及授权时是否同意了「只读」权限。";
    case 404:
        return "这封邮件在 Gmail 上已经不存在了。";
    case 429:
        return "请求太频繁，Google 限流了。等一会儿再同步。";
    default:
        if (status >= 500 && status <= 599)
            return "Google 服务端出错，稍后重试。";
        return "未预期的状态码。";
    }
}

// Exchanges the refresh token for a new access token, stores the new credentials, and only then uses them.
ErrorOr<void> refresh_access_token(GmailSession& session)
{
    auto const& auth = session.auth;
    if (!auth.refresh_token)
        return std::unexpected(
            Error::message("这个 Gmail 账号没有刷新令牌（可能授权时没拿到 offline 权限），请重新授权。"));
    auto token = TRY(gmail_token_request(session.clients, session.endpoints.token_endpoint,
        {
            { "grant_type", "refresh_token" },
            { "refresh_token", *auth.refresh_token },
            { "client_id", auth.client_id },
            { "client_secret", auth.client_secret },
        }));
    Auth refreshed {
        .client_id = auth.client_id,
        .client_secret = auth.client_secret,
        .access_token = std::move(token.access_token),
        .refresh_token = token.refresh_token ? std::move(token.refresh_token) : auth.refresh_token,
        .expires_at_ms = token_expiry(now_ms(), token.expires_in),
    };
    TRY(gmail_auth_save(session.connector_id, refreshed));
    session.auth = std::move(refreshed);
    return {};
}

} // namespace

ErrorOr<HttpAnswer> gmail_http_send(GmailSession& session, std::string_view url)
{
    Net::HttpRequest request;
    request.url = std::string(url);
    request.header("Authorization", "Bearer " + session.auth.access_token, true);
    request.body_limit = GMAIL_BODY_LIMIT;
    auto response = Net::send_with_proxy_fallback(session.clients, request);
    // An answer whose body broke off counts as an answer with an empty body.
    if (!response && response.error().kind == Net::HttpErrorKind::Body && response.error().status != 0)
        return HttpAnswer { response.error().status, {} };
    if (!response)
        return std::unexpected(Error::message(
            fmt::format("连不上 Gmail API（{}）：{}", url_authority(url), Net::error_chain_text(response.error()))));
    if (response->body_limit_reached)
        return std::unexpected(Error::message(fmt::format(
            "Gmail API（{}）的回答超过 {} MiB，已停止读取。", url_authority(url), GMAIL_BODY_LIMIT / (1024 * 1024))));
    return HttpAnswer { response->status, utf8_lossy(response->body) };
}

ErrorOr<Json> gmail_api_get(GmailSession& session, std::string_view url, std::string_view label)
{
    auto answer = TRY(gmail_http_send(session, url));
    if (answer.status == 401) {
        TRY(refresh_access_token(session));
        // The second answer is judged as it is: never a second refresh.
        answer = TRY(gmail_http_send(session, url));
    }
    if (answer.status == 200) {
        auto value = parse_json_strict(answer.body, { .refuse_duplicate_keys = false });
        if (!value)
            return std::unexpected(Error::message("Gmail API 返回的不是合法 JSON：" + value.error()));
        return std::move(*value);
    }
    auto hint = status_hint(answer.status);
    auto start = first_scalars(answer.body, 200);
    auto detail = trim_white_space(start).empty() ? std::string(hint) : fmt::format("{}（原文：{}）", hint, start);
    return std::unexpected(
        Error::message(fmt::format("Gmail API 拒绝{}（HTTP {}）：{}", label, answer.status, detail)));
}

std::string gmail_list_url(std::string_view api_base, std::string_view label, std::optional<std::string> const& token)
{
    auto url = fmt::format("{}/users/me/messages?maxResults={}", api_base, GMAIL_PAGE_SIZE);
    if (!label.empty())
        url += "&labelIds=" + form_urlencode(label);
    if (token)
        url += "&pageToken=" + form_urlencode(*token);
    return url;
}

GmailListPage gmail_read_list_page(Json const& answer)
{
    GmailListPage page;
    if (!answer.is_object())
        return page;
    if (auto messages = answer.find("messages"); messages != answer.end() && messages->is_array()) {
        for (auto const& message : *messages) {
            if (!message.is_object())
                continue;
            if (auto id = message.find("id"); id != message.end() && id->is_string())
                page.ids.push_back(id->get<std::string>());
        }
    }
    if (auto next = answer.find("nextPageToken");
        next != answer.end() && next->is_string() && !next->get_ref<std::string const&>().empty())
        page.next_page_token = next->get<std::string>();
    return page;
}

ErrorOr<std::vector<std::string>> gmail_list_ids(GmailSession& session, std::string_view label)
{
    std::vector<std::string> ids;
    std::optional<std::string> token;
    int pages = 0;
    while (true) {
        auto answer = TRY(gmail_api_get(session, gmail_list_url(session.endpoints.api_base, label, token), "列出邮件"));
        auto page = gmail_read_list_page(answer);
        ids.insert(ids.end(), std::make_move_iterator(page.ids.begin()), std::make_move_iterator(page.ids.end()));
        if (!page.next_page_token)
            return ids;
        ++pages;
        if (ids.size() > GMAIL_MAX_IDS)
            return std::unexpected(Error::message(
                "这个邮箱的邮件数超过 20000 封，超出了当前实现的上限。不截断是刻意的：少列一部分会让没列到的"
                "邮件被误判为「已删除」。"));
        if (pages == GMAIL_MAX_PAGES)
            return std::unexpected(Error::message("翻页超过 40 页仍未结束，已停止（避免无限请求）。"));
        token = std::move(page.next_page_token);
    }
}

ErrorOr<GmailUidMap> gmail_uid_assign(
    DbHandle const& handle, std::string_view connector_id, std::vector<std::string> const& listed)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    GmailUidMap map;
    // Keys view the ids held by `map.id_of_uid`, whose nodes never move.
    std::unordered_map<std::string_view, std::int64_t> uid_of_id;
    {
        auto statement = TRY(connection.prepare("SELECT uid, message_id FROM mail_gmail_uid WHERE connector_id = ?1"));
        TRY(statement.bind(1, connector_id));
        while (TRY(statement.step())) {
            auto uid = TRY(statement.column_int64(0));
            auto [node, added] = map.id_of_uid.emplace(uid, TRY(statement.column_text(1)));
            if (added)
                uid_of_id.emplace(node->second, uid);
        }
    }
    std::int64_t next = map.id_of_uid.empty() ? 1 : map.id_of_uid.rbegin()->first + 1;

    uid_of_id.reserve(uid_of_id.size() + listed.size());
    std::vector<std::string const*> unseen;
    for (auto const& id : listed) {
        if (!uid_of_id.contains(id))
            unseen.push_back(&id);
    }
    if (!unseen.empty()) {
        TRY(connection.execute_batch("BEGIN DEFERRED"));
        auto insert_all = [&]() -> ErrorOr<void> {
            auto statement
                = TRY(connection.prepare("INSERT OR IGNORE INTO mail_gmail_uid (connector_id, uid, message_id)\n"
                                         "                     VALUES (?1, ?2, ?3)"));
            // Gmail lists newest first: numbering from the end gives the oldest unseen message the smallest UID.
            for (auto it = unseen.rbegin(); it != unseen.rend(); ++it) {
                auto const& id = **it;
                if (uid_of_id.contains(id))
                    continue; // listed twice in one listing
                TRY(statement.reset());
                TRY(statement.bind_all(connector_id, next, id));
                while (TRY(statement.step())) { }
                auto node = map.id_of_uid.emplace_hint(map.id_of_uid.end(), next, id);
                uid_of_id.emplace(node->second, next);
                ++next;
            }
            return {};
        };
        if (auto inserted = insert_all(); !inserted) {
            (void)db_rollback(connection);
            return std::unexpected(std::move(inserted).error());
        }
        TRY(db_commit(connection));
    }

    map.uids.reserve(listed.size());
    for (auto const& id : listed) {
        if (auto found = uid_of_id.find(id); found != uid_of_id.end())
            map.uids.push_back(found->second);
    }
    std::sort(map.uids.begin(), map.uids.end());
    map.uids.erase(std::unique(map.uids.begin(), map.uids.end()), map.uids.end());
    map.next_uid = map.id_of_uid.empty() ? 1 : map.id_of_uid.rbegin()->first + 1;
    return map;
}

std::int64_t gmail_internal_date(Json const& value)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        std::string_view digits = text;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty())
            return 0;
        // Read as a negative number so that the smallest value fits, then turned for a positive one.
        std::int64_t result = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return 0;
            if (result < (std::numeric_limits<std::int64_t>::min() + (c - '0')) / 10)
                return 0;
            result = result * 10 - (c - '0');
        }
        if (negative)
            return result;
        if (result == std::numeric_limits<std::int64_t>::min())
            return 0;
        return -result;
    }
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return 0;
        return value.get<std::int64_t>();
    }
    return 0;
}

ErrorOr<GmailRawMessage> gmail_read_raw_message(Json const& answer)
{
    auto raw = answer.is_object() ? answer.find("raw") : answer.end();
    if (!answer.is_object() || raw == answer.end() || !raw->is_string())
        return std::unexpected(
            Error::message(ui_error_string("mail.gmailNoRaw", {}, "Gmail 没有返回 raw 字段（format=raw 才带它）")));
    GmailRawMessage message;
    auto const& encoded = raw->get_ref<std::string const&>();
    auto bytes = base64url_decode(encoded, false);
    if (!bytes)
        bytes = base64url_decode(encoded, true);
    if (!bytes)
        return std::unexpected(Error::message("Gmail 返回的正文不是合法 base64url：" + bytes.error()));
    message.raw = std::move(*bytes);
    if (auto labels = answer.find("labelIds"); labels != answer.end() && labels->is_array()) {
        for (auto const& label : *labels) {
            if (label.is_string())
                message.label_ids.push_back(label.get<std::string>());
        }
    }
    if (auto date = answer.find("internalDate"); date != answer.end())
        message.internal_date = gmail_internal_date(*date);
    if (auto snippet = answer.find("snippet"); snippet != answer.end() && snippet->is_string())
        message.snippet = snippet->get<std::string>();
    if (auto size = answer.find("sizeEstimate"); size != answer.end() && size->is_number_integer()
        && !(size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        message.size_estimate = size->get<std::int64_t>();
    return message;
}

ErrorOr<GmailRawMessage> gmail_fetch_raw(GmailSession& session, std::string_view message_id)
{
    auto url
        = fmt::format("{}/users/me/messages/{}?format=raw", session.endpoints.api_base, form_urlencode(message_id));
    return gmail_read_raw_message(TRY(gmail_api_get(session, url, "取邮件正文")));
}

MailHeader gmail_header_from_raw(GmailRawMessage const& message, std::int64_t uid, std::int64_t now)
{
    MailHeader header;
    header.uid = uid;
    auto headers = mime_split_headers(message.raw).headers;
    fill_header_fields(header, headers);
    auto has_label = [&](std::string_view label) {
        return std::find(message.label_ids.begin(), message.label_ids.end(), label) != message.label_ids.end();
    };
    header.seen = !has_label("UNREAD");
    header.flagged = has_label("STARRED");
    if (message.size_estimate > 0)
        header.size = message.size_estimate;
    // Gmail's receipt time wins over the sender's Date header.
    if (message.internal_date > 0)
        header.occurred_at = message.internal_date;
    else
        header.occurred_at = header_date_ms(headers).value_or(now);
    return header;
}

GmailSource::GmailSource(GmailSession session, GmailUidMap map)
    : m_session(std::move(session))
    , m_map(std::move(map))
{
}

void GmailSource::drop()
{
    // Nothing to end on the server: the tokens and the numbering are let go; nothing is written.
    m_session.auth = {};
    m_map = {};
}

std::optional<std::uint32_t> GmailSource::uid_next() const
{
    if (m_map.next_uid < 0 || m_map.next_uid > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(m_map.next_uid);
}

std::optional<std::string> GmailSource::message_id_of(std::int64_t uid) const
{
    auto found = m_map.id_of_uid.find(uid);
    if (found == m_map.id_of_uid.end())
        return std::nullopt;
    return found->second;
}

ErrorOr<std::optional<MailHeader>> GmailSource::fetch_headers(std::int64_t uid)
{
    auto id = message_id_of(uid);
    if (!id)
        return std::optional<MailHeader>();
    auto message = TRY(gmail_fetch_raw(m_session, *id));
    return std::optional<MailHeader>(gmail_header_from_raw(message, uid, now_ms()));
}

ErrorOr<std::unique_ptr<GmailSource>> gmail_list_messages(
    DbHandle const& handle, std::string_view connector_id, std::string_view label)
{
    auto session = TRY(gmail_auth_load(connector_id));
    auto ids = TRY(gmail_list_ids(session, label));
    auto map = TRY(gmail_uid_assign(handle, connector_id, ids));
    return std::make_unique<GmailSource>(std::move(session), std::move(map));
}

} // namespace Quill::Gmail
