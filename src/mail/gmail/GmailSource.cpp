#include "mail/gmail/GmailSource.h"

#include "common/Crypto.h"
#include "common/System.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/Url.h"
#include "mail/HeaderFields.h"
#include "mail/Mime.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <fmt/format.h>
#include <iterator>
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

// Gmail's answers are read as most readers do: a repeated key's last value wins.
// A repeated key: the last one wins. Answers are read within GMAIL_BUILD_ITEMS: a page of ids takes about nine items
// an id, a message a few thousand.
JsonReadOptions answer_reading(std::size_t text_size)
{
    return { .refuse_duplicate_keys = false, .build = json_build_limits(text_size, GMAIL_BUILD_ITEMS) };
}

Error not_json(std::string const& reason)
{
    return Error::message("Gmail API 返回的不是合法 JSON：" + reason);
}

} // namespace

ErrorOr<HttpAnswer> gmail_http_send(GmailSession& session, std::string_view url)
{
    Net::HttpRequest request(Net::BodyLimit { GMAIL_BODY_LIMIT });
    request.url = std::string(url);
    request.header("Authorization", "Bearer " + session.auth.access_token, true);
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
    // Valid text (as good as every answer) is kept as received; a raw message can be tens of megabytes.
    if (!is_valid_utf8(response->body))
        response->body = utf8_lossy(response->body);
    return HttpAnswer { response->status, std::move(response->body) };
}

ErrorOr<std::string> gmail_api_get_text(GmailSession& session, std::string_view url, std::string_view label)
{
    auto answer = TRY(gmail_http_send(session, url));
    if (answer.status == 401) {
        TRY(refresh_access_token(session));
        // The second answer is judged as it is: never a second refresh.
        answer = TRY(gmail_http_send(session, url));
    }
    if (answer.status == 200)
        return std::move(answer.body);
    auto hint = status_hint(answer.status);
    auto start = first_scalars(answer.body, 200);
    auto detail = trim_white_space(start).empty() ? std::string(hint) : fmt::format("{}（原文：{}）", hint, start);
    return std::unexpected(
        Error::message(fmt::format("Gmail API 拒绝{}（HTTP {}）：{}", label, answer.status, detail)));
}

ErrorOr<Json> gmail_api_get(GmailSession& session, std::string_view url, std::string_view label)
{
    auto body = TRY(gmail_api_get_text(session, url, label));
    auto value = parse_json_strict(body, answer_reading(body.size()));
    if (!value)
        return std::unexpected(not_json(value.error()));
    return std::move(*value);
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

Result<GmailListPage> gmail_read_list_page_text(std::string_view text)
{
    return gmail_read_list_page(TRY(parse_json_strict(text, answer_reading(text.size()))));
}

ErrorOr<std::vector<std::string>> gmail_list_ids(GmailSession& session, std::string_view label)
{
    std::vector<std::string> ids;
    std::optional<std::string> token;
    int pages = 0;
    while (true) {
        auto answer
            = TRY(gmail_api_get_text(session, gmail_list_url(session.endpoints.api_base, label, token), "列出邮件"));
        auto page = gmail_read_list_page_text(answer);
        if (!page)
            return std::unexpected(not_json(page.error()));
        // A label of more than one page: room for every page the listing may take, so the ids are not moved again
        // each time the vector fills (at 20,000 ids that was a tenth of the listing's own time).
        if (pages == 0 && page->next_page_token)
            ids.reserve(GMAIL_MAX_IDS + GMAIL_PAGE_SIZE);
        // Checked on every page, the last one too: a single page may list more than the whole limit.
        if (page->ids.size() > GMAIL_MAX_IDS - std::min(ids.size(), GMAIL_MAX_IDS))
            return std::unexpected(Error::message(
                "这个邮箱的邮件数超过 20000 封，超出了当前实现的上限。不截断是刻意的：少列一部分会让没列到的"
                "邮件被误判为「已删除」。"));
        ids.insert(ids.end(), std::make_move_iterator(page->ids.begin()), std::make_move_iterator(page->ids.end()));
        if (!page->next_page_token)
            return ids;
        ++pages;
        if (pages == GMAIL_MAX_PAGES)
            return std::unexpected(Error::message("翻页超过 40 页仍未结束，已停止（避免无限请求）。"));
        token = std::move(page->next_page_token);
    }
}

namespace {

// The ids `listed[numbered[k]]` get the UIDs first_uid + k, each its own row of INSERT OR IGNORE, in that order.
ErrorOr<void> insert_numbered(Connection const& connection, std::string_view connector_id, std::int64_t first_uid,
    std::vector<std::string> const& listed, std::vector<std::uint32_t> const& numbered)
{
    auto statement = TRY(connection.prepare("INSERT OR IGNORE INTO mail_gmail_uid (connector_id, uid, message_id)\n"
                                            "                     VALUES (?1, ?2, ?3)"));
    for (std::size_t position = 0; position < numbered.size(); ++position) {
        TRY(statement.reset());
        TRY(statement.bind_all(
            connector_id, first_uid + static_cast<std::int64_t>(position), listed[numbered[position]]));
        while (TRY(statement.step())) { }
    }
    return {};
}

} // namespace

ErrorOr<GmailUidMap> gmail_uid_assign(
    DbHandle const& handle, std::string_view connector_id, std::vector<std::string> const& listed)
{
    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    GmailUidMap map;
    {
        auto statement = TRY(connection.prepare("SELECT uid, message_id FROM mail_gmail_uid WHERE connector_id = ?1"));
        TRY(statement.bind(1, connector_id));
        while (TRY(statement.step())) {
            auto uid = TRY(statement.column_int64(0));
            map.id_of_uid.emplace_back(uid, TRY(statement.column_text(1)));
        }
    }
    // The primary key's index gives the rows in UID order already; the key is unique, so no UID repeats.
    auto by_uid = [](auto const& left, auto const& right) { return left.first < right.first; };
    if (!std::is_sorted(map.id_of_uid.begin(), map.id_of_uid.end(), by_uid))
        std::sort(map.id_of_uid.begin(), map.id_of_uid.end(), by_uid);
    std::int64_t next = map.id_of_uid.empty() ? 1 : map.id_of_uid.back().first + 1;

    // Each id's entry: e < stored names the account's stored pair e, any other entry the listed id e - stored.
    auto stored = static_cast<std::uint32_t>(map.id_of_uid.size());
    std::unordered_map<std::string_view, std::uint32_t> entries;
    entries.reserve(stored + listed.size());
    for (std::uint32_t entry = 0; entry < stored; ++entry) {
        // The unique index allows one pair per id; should there be two, the smaller UID stands.
        entries.try_emplace(map.id_of_uid[entry].second, entry);
    }
    // From the end of the listing: Gmail lists newest first, so the oldest unseen message gets the smallest UID, and
    // an id listed twice is numbered at its last place.
    std::vector<bool> stored_listed(stored, false);
    std::vector<std::uint32_t> numbered;
    for (auto position = static_cast<std::uint32_t>(listed.size()); position-- > 0;) {
        auto [found, added] = entries.try_emplace(listed[position], stored + position);
        if (added)
            numbered.push_back(position);
        else if (found->second < stored)
            stored_listed[found->second] = true;
    }
    if (!numbered.empty()) {
        TRY(connection.execute_batch("BEGIN DEFERRED"));
        if (auto inserted = insert_numbered(connection, connector_id, next, listed, numbered); !inserted) {
            (void)db_rollback(connection);
            return std::unexpected(std::move(inserted).error());
        }
        TRY(db_commit(connection));
    }

    // The UIDs of the listed ids, ascending: the stored ones in the pairs' order, then the new ones above them all.
    for (std::uint32_t entry = 0; entry < stored; ++entry) {
        if (stored_listed[entry])
            map.uids.push_back(map.id_of_uid[entry].first);
    }
    map.uids.reserve(map.uids.size() + numbered.size());
    map.id_of_uid.reserve(map.id_of_uid.size() + numbered.size());
    for (auto position : numbered) {
        map.uids.push_back(next);
        map.id_of_uid.emplace_back(next, listed[position]);
        ++next;
    }
    map.next_uid = map.id_of_uid.empty() ? 1 : map.id_of_uid.back().first + 1;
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
    auto found = std::lower_bound(m_map.id_of_uid.begin(), m_map.id_of_uid.end(), uid,
        [](auto const& pair, std::int64_t wanted) { return pair.first < wanted; });
    if (found == m_map.id_of_uid.end() || found->first != uid)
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
