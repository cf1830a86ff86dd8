/*
 * Opens a logged-in IMAP session on one mailbox and reads message UIDs, headers and flags through
 * it. imap_connect_login() connects, logs in and selects the mailbox, then hands the client to an
 * ImapSource that owns it until drop(). Fetches are split into sending a command, which yields a
 * tag, and receiving the reply by that tag, so the next message or batch can be asked for ahead of
 * time. A tag sent ahead must be collected or its reply discarded before another header fetch goes
 * out. One deadline, set before connecting, covers the whole session, including a connection
 * reopened halfway through. Untagged responses that do not answer the current command go to the
 * client's keep_aside(), apart from a few that SELECT ignores.
 */
#include "mail/imap/ImapSession.h"

#include "common/Crypto.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "mail/HeaderFields.h"
#include "mail/Mime.h"
#include "mail/imap/MailServices.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>

namespace Quill::Imap {

// Wraps a value as an IMAP quoted string, so a"b becomes "a\"b" and an empty value becomes a pair
// of quotes.
Result<std::string> imap_quote(std::string_view value)
{
    std::string quoted = "\"";
    for (char c : value) {
        // A quoted string cannot hold a line break: it would end the command line early and the
        // server would read the rest as another command.
        if (c == '\r' || c == '\n')
            return fail(fmt::format("Invalid character in input: {}", c));
        if (c == '\\' || c == '"')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// Encodes a UTF-8 folder name in IMAP's modified UTF-7. Printable ASCII passes through; each run
// of other characters is collected as UTF-16 and written as base64 between & and -. For example é
// is the bytes 00 E9, base64 "AOk=", and comes out as "&AOk-". The result still needs imap_quote()
// before it goes into a command.
Result<std::string> imap_mailbox_name(std::string_view name)
{
    std::string wire;
    std::string utf16; // the pending run of characters outside printable ASCII, big-endian
    auto flush = [&] {
        if (utf16.empty())
            return;
        // The whole run is encoded at once, because base64 groups span character boundaries. This
        // variant of base64 has no padding and uses a comma where the usual alphabet has a slash.
        auto encoded = base64_encode(utf16);
        while (!encoded.empty() && encoded.back() == '=')
            encoded.pop_back();
        std::ranges::replace(encoded, '/', ',');
        wire += '&';
        wire += encoded;
        wire += '-';
        utf16.clear();
    };
    auto push_unit = [&](char16_t unit) {
        utf16 += static_cast<char>(unit >> 8);
        utf16 += static_cast<char>(unit & 0xff);
    };
    std::size_t offset = 0;
    while (offset < name.size()) {
        auto start = offset;
        auto code_point = next_scalar(name, offset);
        // U+FFFD is also what malformed input decodes to, so the bytes consumed decide: EF BF BD
        // is a real U+FFFD in the name and is accepted, anything else is an error reported with
        // its 1-based byte position.
        if (code_point == 0xfffd && name.substr(start, offset - start) != "\xef\xbf\xbd")
            return fail(fmt::format(
                "文件夹名「{}」不是合法的 UTF-8（第 {} 字节），无法编码为 IMAP 文件夹名", utf8_lossy(name), start + 1));
        if (code_point >= 0x20 && code_point <= 0x7e) {
            // The pending run has to be written first, or the ASCII character would land ahead of
            // the characters it follows.
            flush();
            wire += static_cast<char>(code_point);
            // A bare & opens an encoded run, so a literal one is written as "&-": "A&B" becomes
            // "A&-B".
            if (code_point == '&')
                wire += '-';
            continue;
        }
        // Characters above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top
        // ten bits give D83D and its low ten bits DE00.
        if (code_point >= 0x10000) {
            auto value = code_point - 0x10000;
            push_unit(static_cast<char16_t>(0xd800 + (value >> 10)));
            push_unit(static_cast<char16_t>(0xdc00 + (value & 0x3ff)));
        } else {
            push_unit(static_cast<char16_t>(code_point));
        }
    }
    // A name that ends in non-ASCII characters still has its last run pending here.
    flush();
    return wire;
}

// Compares what follows the last @ with the known consumer domains, ignoring case and surrounding
// white space. A login without an @ is never a match.
bool is_gmail_address(std::string_view login)
{
    auto at = login.rfind('@');
    if (at == std::string_view::npos)
        return false;
    auto domain = ascii_lower(trim_white_space(login.substr(at + 1)));
    return std::ranges::find(GMAIL_CONSUMER_DOMAINS, domain) != GMAIL_CONSUMER_DOMAINS.end();
}

namespace {

std::string with_server_text(std::string_view text, std::string_view failure)
{
    return fmt::format("{}（服务器原文：{}）", text, failure);
}

bool lacks_at_sign(std::string_view username)
{
    return trim_white_space(username).find('@') == std::string_view::npos;
}

} // namespace

namespace {

// One row of the refused-login table: the phrases looked for, then the key and text for Gmail addresses and for
// others (the same when the row does not tell them apart).
struct HintRow {
    // Searched for in the lower-cased failure text, so phrases must be written in lower case.
    // Either one is enough to select the row.
    std::array<std::string_view, 2> phrases;
    std::string_view gmail_key;
    std::string_view gmail_text;
    std::string_view other_key;
    std::string_view other_text;
};

constexpr std::string_view INVALID_GMAIL
    = "邮箱地址或应用专用密码不对。Gmail 开启两步验证后，普通网页登录密码一定会被拒，只能用 16 "
      "位应用专用密码；若刚改过 Google 密码，全部应用专用密码会同时失效，需要重新生成。";
constexpr std::string_view INVALID_OTHER = "邮箱地址或密码不对。有的邮箱（QQ、163 等）要求先在网页端开启 "
                                           "IMAP，并使用单独生成的「客户端授权码」而不是登录密码。";
constexpr std::string_view WEB_LOGIN_GMAIL = "Gmail 已取消「允许不够安全的应用」这一开关，网页登录密码不再能用于 "
                                             "IMAP；请在账号开启两步验证后改用 16 位应用专用密码。";
constexpr std::string_view WEB_LOGIN_OTHER
    = "服务器要求先在该邮箱的网页端完成一次「验证并允许此设备」，请按服务商的客户端设置说明操作后再试。";
constexpr std::string_view TOO_MANY = "同一账号短时间内失败次数太多，服务器临时拒绝登录。等 5–15 分钟再试。";
constexpr std::string_view REJECTED_GMAIL = "服务器拒绝了这组账号密码。Gmail 不接受网页登录密码：开启两步验证后用 16 "
                                            "位应用专用密码，刚改过 Google 密码的话需要重新生成。";
constexpr std::string_view REJECTED_OTHER
    = "服务器拒绝了这组账号密码。企业邮箱最常见的是这几件事：管理员没开「第三方客户端登录」、这个账号没开 IMAP "
      "服务、或者「三方客户端安全密码」被打开了（这一项可能不是你自己开的——有的服务商会在安全升级时自动开启，只发一封通"
      "知邮件；开着的时候网页登录密码在客户端一定被拒，要么去网页端把它关掉，要么改成页面里生成的独立密码，生成时要填设"
      "备名称并点确定，只复制一段字符串不算完成）、或者还有一条单独的访问策略把这个账号挡在外面。开关改完不一定立刻生效"
      "，有的要几分钟，改完先等一下再试。另外同一账号连续失败次数多了，服务器会触发风控、把客户端登录临时锁住一段时间，"
      "这时候越试越不通，先停半小时再试反而更快。个人邮箱则先核对地址与密码，有的要先在网页端开启 "
      "IMAP、再用单独生成的授权码。";

// The first row that matches wins, so a row placed earlier takes precedence when a server's text
// contains phrases from several.
constexpr HintRow HINT_ROWS[] = {
    { { "invalid credentials", "authenticationfailed" }, "hint.invalid_gmail", INVALID_GMAIL, "hint.invalid_other",
        INVALID_OTHER },
    { { "web login required", "please log in via your web browser" }, "hint.web_login_gmail", WEB_LOGIN_GMAIL,
        "hint.web_login_other", WEB_LOGIN_OTHER },
    { { "too many login", "rate limit" }, "hint.too_many", TOO_MANY, "hint.too_many", TOO_MANY },
    { { "login failed", "authentication failure" }, "hint.rejected_gmail", REJECTED_GMAIL, "hint.rejected_other",
        REJECTED_OTHER },
};

} // namespace

// Picks a hint key and an explanation for a failed login, going from the most specific to the
// least: the app-password phrases, the table rows, a plain refusal by the server, and finally the
// failure text as it came. `refused` matters only when no phrase matched.
LoginHint login_failure_hint(std::string_view failure, bool refused, std::string_view username)
{
    auto lower = ascii_lower(failure);
    auto mentions = [&](std::array<std::string_view, 2> const& phrases) {
        return std::ranges::any_of(
            phrases, [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
    };
    // Tested before the table and without regard to the address, so a reply that also contains a
    // general phrase such as "login failed" still gets the precise advice.
    if (mentions({ "application-specific password required", "app-specific password" })) {
        auto text = fmt::format(
            "{}服务器要求的是「应用专用密码」，不是网页登录密码。能收到这条回复本身就说明你的账号已开启两步验证（否则 "
            "Gmail 报的是另一句）。打开 {} 生成一个 16 位密码（名字随意），粘贴到密码框再重试；网页上按「4 组 4 "
            "位」显示、带空格也能直接粘贴。",
            "", GOOGLE_APP_PASSWORD_PAGE);
        return { "hint.app_password", with_server_text(text, failure) };
    }
    bool gmail = is_gmail_address(username);
    for (auto const& row : HINT_ROWS) {
        if (mentions(row.phrases))
            return { std::string(gmail ? row.gmail_key : row.other_key),
                with_server_text(gmail ? row.gmail_text : row.other_text, failure) };
    }
    if (refused)
        return { "hint.rejected",
            fmt::format("连接与加密都正常，但服务器拒绝了这次登录（不是网络问题）：{}", failure) };
    return { "hint.server", std::string(failure) };
}

// Builds the login error in two forms: a readable text, and the code "login" with parameters. The
// hint travels as one parameter made of its key and the server's text, such as "@hint.server~"
// followed by the failure.
Error login_failure(ImapConnectOptions const& options, std::string_view failure, bool refused)
{
    auto hint = login_failure_hint(failure, refused, options.username);
    auto port = std::to_string(options.port);
    auto key_param = fmt::format("@{}~{}", hint.key, failure);
    bool short_name = lacks_at_sign(options.username);
    // Left empty when the user name has an @, so the error carries five parameters in either case
    // and their positions stay fixed.
    auto note_param = short_name ? fmt::format("@note.login_name~{}", options.username) : std::string();
    auto text = fmt::format("登录失败（{}:{}，账号 {}）：{}", options.host, port, options.username, hint.detail);
    if (short_name)
        text += fmt::format(
            "另外：这一次发给服务器的登录名是「{}」，不是一个完整的邮箱地址。IMAP 的登录名就是邮箱地址本身（形如 "
            "{}）；「账号 ID」「工号」「姓名」这类短名服务器一律不认。请把表单里的「邮箱地址」一栏填成完整地址后再试。",
            options.username, EXAMPLE_MAIL_ADDRESS);
    return coded_error("login", { options.host, port, options.username, key_param, note_param }, std::move(text));
}

namespace {

// The number after a status code's name: "UIDVALIDITY 3857529045".
std::optional<std::uint32_t> code_number(Response const& response, std::string_view name)
{
    std::string_view code = response.code;
    auto space = code.find(' ');
    // A code without a space, such as READ-ONLY, has no number to give. Names are compared without
    // regard to case.
    if (space == std::string_view::npos || ascii_lower(code.substr(0, space)) != ascii_lower(name))
        return std::nullopt;
    return parse_imap_number(trim_white_space(code.substr(space + 1)));
}

bool has_white_space(std::string_view text)
{
    return text.find_first_of(" \t\r\n\f") != std::string_view::npos;
}

// The FETCH responses that answer the asked set; the rest is kept aside.
Result<std::vector<Response>> matching_fetches(ImapClient& client, ImapClient::Reply reply, std::string_view uid_set)
{
    std::vector<Response> fetches;
    for (auto& response : reply.untagged) {
        // A server may send FETCH responses nobody asked for, such as flag changes of other
        // messages. One without a UID, or with a UID outside the set, is therefore not taken as an
        // answer.
        auto uid = response.keyword == "FETCH" ? fetch_uid(response) : std::nullopt;
        if (uid && uid_set_contains(uid_set, *uid))
            fetches.push_back(std::move(response));
        else
            TRY(client.keep_aside(std::move(response)));
    }
    return fetches;
}

} // namespace

// Tells whether a UID falls in a set such as "3,9:7,100:*". The bounds of a range may come in
// either order, so 9:7 contains 8. A part that does not parse is skipped and the remaining parts
// still count.
bool uid_set_contains(std::string_view uid_set, std::uint32_t uid)
{
    while (!uid_set.empty()) {
        auto comma = uid_set.find(',');
        auto range = uid_set.substr(0, comma);
        uid_set = comma == std::string_view::npos ? std::string_view {} : uid_set.substr(comma + 1);
        auto colon = range.find(':');
        auto bound = [](std::string_view text) -> std::optional<std::uint32_t> {
            // The star stands for the highest UID in the mailbox, which is not known here; the
            // largest 32-bit number makes "100:*" contain every UID from 100 up.
            if (text == "*")
                return 0xffffffffu;
            return parse_imap_number(text);
        };
        auto low = bound(range.substr(0, colon));
        // A part without a colon is a range of one number, so both bounds are the same.
        auto high = colon == std::string_view::npos ? low : bound(range.substr(colon + 1));
        if (!low || !high)
            continue;
        if (uid >= std::min(*low, *high) && uid <= std::max(*low, *high))
            return true;
    }
    return false;
}

Result<std::vector<Response>> imap_uid_fetch(ImapClient& client, std::string_view uid_set, std::string_view items)
{
    // With nothing to ask for, no command is sent: "UID FETCH" without a set is a syntax error.
    if (uid_set.empty())
        return std::vector<Response> {};
    // White space separates the arguments of a command, so a space in the set would push part of
    // it into the items.
    if (has_white_space(uid_set))
        return fail(fmt::format("UID 集合里不能有空白：{}", uid_set));
    auto reply = TRY(client.command(fmt::format("UID FETCH {} {}", uid_set, items)));
    return matching_fetches(client, std::move(reply), uid_set);
}

// Changes flags and returns the FETCH responses the server sends for the messages in the set.
// Other responses are kept aside just as for a fetch.
Result<std::vector<Response>> imap_uid_store(ImapClient& client, std::string_view uid_set, std::string_view item)
{
    if (has_white_space(uid_set))
        return fail(fmt::format("UID 集合里不能有空白：{}", uid_set));
    auto reply = TRY(client.command(fmt::format("UID STORE {} {}", uid_set, item)));
    return matching_fetches(client, std::move(reply), uid_set);
}

ErrorOr<std::unique_ptr<ImapSource>> imap_connect_login(ImapConnectOptions const& options)
{
    // Taken before connecting, so the time spent on connecting and logging in comes out of the
    // same budget as the later commands.
    auto deadline = std::chrono::steady_clock::now() + options.session_timeout;
    auto client = TRY(imap_open_connection(options, deadline));
    auto user = imap_quote(options.username);
    // If the user name could not be quoted, its error is carried over and the password is not
    // looked at.
    auto password = user ? imap_quote(options.password) : user;
    // Nothing has been sent at this point, so the failure is reported as not refused by the
    // server.
    if (!user || !password)
        return std::unexpected(login_failure(options, !user ? user.error() : password.error(), false));
    if (auto login = client->command(fmt::format("LOGIN {} {}", *user, *password)); !login) {
        // These two prefixes mark a NO or BAD answer to the command. Other failures, a lost
        // connection for instance, must not be explained as a rejected password.
        bool refused = login.error().starts_with("No Response: ") || login.error().starts_with("Bad Response: ");
        return std::unexpected(login_failure(options, login.error(), refused));
    }
    // Encoding comes before quoting: imap_quote() then escapes whatever quotes and backslashes the
    // encoded name still has.
    auto wire_name = imap_mailbox_name(options.mailbox);
    auto mailbox = wire_name ? imap_quote(*wire_name) : wire_name;
    if (!mailbox)
        return std::unexpected(Error::message(fmt::format("选中文件夹失败：{}", mailbox.error())));
    auto selected = client->command(fmt::format("SELECT {}", *mailbox));
    if (!selected)
        return std::unexpected(Error::message(fmt::format("选中文件夹失败：{}", selected.error())));
    std::optional<std::uint32_t> uid_validity, uid_next;
    std::uint32_t exists = 0;
    for (auto const& response : selected->untagged) {
        if (response.keyword == "EXISTS" && response.number)
            exists = *response.number;
        else if (response.keyword == "OK") {
            // UIDVALIDITY and UIDNEXT arrive as bracketed codes of untagged OK responses, usually
            // one code per response, so both are tried on each.
            if (auto value = code_number(response, "UIDVALIDITY"))
                uid_validity = value;
            if (auto value = code_number(response, "UIDNEXT"))
                uid_next = value;
        } else if (response.keyword != "RECENT" && response.keyword != "FLAGS") {
            if (auto kept = client->keep_aside(response); !kept)
                return std::unexpected(Error::message(fmt::format("选中文件夹失败：{}", kept.error())));
        }
    }
    // UIDs mean something only together with this value, and reopen() compares it to decide
    // whether the old UIDs still hold. UIDNEXT, in contrast, may be missing.
    if (!uid_validity)
        return std::unexpected(Error::message(ui_error_string("mail.noUidValidity", {}, "服务器未返回 UIDVALIDITY")));
    auto source
        = std::make_unique<ImapSource>(std::move(client), options.mailbox, deadline, *uid_validity, uid_next, exists);
    source->allow_reopen(options);
    return source;
}

ImapSource::ImapSource(std::unique_ptr<ImapClient> client, std::string mailbox, Deadline deadline,
    std::uint32_t uid_validity, std::optional<std::uint32_t> uid_next, std::uint32_t exists_count)
    : m_client(std::move(client))
    , m_mailbox(std::move(mailbox))
    , m_deadline(deadline)
    , m_uid_validity(uid_validity)
    , m_uid_next(uid_next)
    , m_exists_count(exists_count)
{
}

ImapSource::~ImapSource()
{
    drop();
}

// Ends the session once; later calls return at the flag. The flag also protects a source whose
// client reopen() has moved away, where m_client is null and must not be touched.
void ImapSource::drop()
{
    if (m_dropped)
        return;
    m_dropped = true;
    m_client->command_ignoring_failure("LOGOUT", m_logout_timeout);
    m_client->close();
}

// Sends LOGOUT but neither closes the client nor sets m_dropped, so drop() still has the closing
// to do.
void ImapSource::logout()
{
    m_client->command_ignoring_failure("LOGOUT", m_logout_timeout);
}

ErrorOr<std::vector<std::int64_t>> ImapSource::list_uids()
{
    return imap_list_uids(*this);
}

ErrorOr<std::optional<MailHeader>> ImapSource::fetch_headers(std::int64_t uid)
{
    if (m_header_fetch) {
        // The slot is emptied before the tag is used, so an early return on failure cannot leave a
        // used tag behind for the next call.
        auto ahead = std::move(*m_header_fetch);
        m_header_fetch.reset();
        // If sending ahead failed, that stored error is returned now as this UID's failure; the
        // command is not sent a second time.
        if (ahead.uid == uid)
            return receive_header_fetch(*this, uid, TRY(std::move(ahead.tag)));
        // Sent ahead but never collected: its reply is read and dropped, so it cannot mix with this one.
        if (ahead.tag)
            (void)m_client->receive(*ahead.tag);
    }
    return imap_fetch_headers(*this, uid);
}

// Sends the header fetch for a UID that fetch_headers() will ask for later. Only one may be
// outstanding, and a further call before it is collected does nothing. A failure to send is stored
// with the UID and surfaces when that UID is fetched.
void ImapSource::prefetch_headers(std::int64_t uid)
{
    if (!m_header_fetch)
        m_header_fetch = HeaderFetch { uid, send_header_fetch(*this, uid) };
}

ErrorOr<void> ImapSource::set_seen(std::int64_t uid, bool seen)
{
    return imap_set_seen(*this, uid, seen);
}

// Lists the mailbox's UIDs, ascending and unique, or fails; it does not return a list known to be
// short.
ErrorOr<std::vector<std::int64_t>> imap_list_uids(ImapSource& source)
{
    TRY(scan_deadline_exceeded(source.deadline()));
    auto reply = source.client().command("UID SEARCH ALL");
    if (!reply) {
        // A budget that ran out during the reply is the budget's failure, not the listing's.
        TRY(scan_deadline_exceeded(source.deadline()));
        return std::unexpected(Error::message(fmt::format("枚举 UID 失败：{}", reply.error())));
    }
    std::vector<std::int64_t> uids;
    for (auto& response : reply->untagged) {
        if (response.keyword != "SEARCH") {
            if (auto kept = source.client().keep_aside(std::move(response)); !kept)
                return std::unexpected(Error::message(fmt::format("枚举 UID 失败：{}", kept.error())));
            continue;
        }
        // A SEARCH of plain numbers has them in `numbers` and leaves `data` empty; any other
        // SEARCH has its values in `data`. Reading both covers the two forms, and several SEARCH
        // responses add up.
        uids.insert(uids.end(), response.numbers.begin(), response.numbers.end());
        for (auto const& value : response.data) {
            auto uid = value.is_atom() ? parse_imap_number(value.text) : std::nullopt;
            if (!uid)
                return std::unexpected(
                    Error::message(fmt::format("枚举 UID 失败：无法识别的 UID「{}」", utf8_lossy(value.text))));
            uids.push_back(*uid);
        }
    }
    // Ascending and without repeats, as the scan walks them.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    // The count is compared after repeats are removed: with 3 messages announced at SELECT, the
    // answer 4, 4, 9 leaves 2 and fails. A larger count passes, since mail may have arrived since
    // then.
    if (uids.size() < source.exists_count())
        return std::unexpected(Error::message(
            fmt::format("枚举不完整：拿到 {} 封，服务器声称 {} 封", uids.size(), source.exists_count())));
    return uids;
}

namespace {

// UID is asked for by name so that replies can be matched to the request. BODY.PEEK reads the
// header without setting the \Seen flag, which a plain BODY fetch would do.
constexpr std::string_view HEADER_ITEMS = "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM TO CC "
                                          "SUBJECT DATE MESSAGE-ID IN-REPLY-TO REFERENCES CONTENT-TYPE)])";

// The whole-message header section: BODY[HEADER...] without a part number, or RFC822.HEADER.
bool is_header_item(std::string_view name)
{
    if (name == "RFC822.HEADER")
        return true;
    return name.starts_with("BODY[HEADER");
}

} // namespace

// Builds a header record from one FETCH response, or nothing when the response has no header
// section as a string. The views taken here point into `response`, which must outlive the call.
std::optional<MailHeader> header_from_fetch(Response const& response, std::int64_t uid, std::int64_t now)
{
    std::optional<std::string_view> header_bytes;
    std::optional<std::string_view> internal_date;
    MailHeader header;
    header.uid = uid;
    for (auto const& [name, value] : fetch_items(response)) {
        if (!header_bytes && is_header_item(name) && value->kind == Value::Kind::String)
            header_bytes = value->text;
        else if (name == "INTERNALDATE")
            internal_date = value->string();
        else if (name == "RFC822.SIZE") {
            // A size that is not a plain 32-bit number leaves the field at its default and does
            // not fail the message.
            if (auto size = parse_imap_number(value->string()))
                header.size = *size;
        } else if (name == "FLAGS" && value->is_list()) {
            for (auto const& flag : value->items) {
                auto lower = ascii_lower(flag.string());
                // System flags are case-insensitive, so \SEEN and \Seen count the same.
                header.seen |= lower == "\\seen";
                header.flagged |= lower == "\\flagged";
            }
        }
    }
    if (!header_bytes)
        return std::nullopt;
    auto headers = mime_parse_header_lines(*header_bytes);
    fill_header_fields(header, headers);
    // The date comes from the message's own headers if they give one, then from the server's
    // INTERNALDATE, and `now` is the last resort, so occurred_at is set in each case.
    auto occurred = header_date_ms(headers);
    if (!occurred && internal_date)
        occurred = parse_internal_date_ms(*internal_date);
    header.occurred_at = occurred.value_or(now);
    return header;
}

namespace {

Error header_fetch_failure(std::int64_t uid, std::string_view failure)
{
    return Error::message(fmt::format("FETCH 头失败（uid={}）：{}", uid, failure));
}

} // namespace

// First half of a single fetch: sends the command and returns the tag that receive_header_fetch()
// needs to collect the reply. The deadline is checked first, so an expired session sends nothing.
ErrorOr<std::string> send_header_fetch(ImapSource& source, std::int64_t uid)
{
    TRY(scan_deadline_exceeded(source.deadline()));
    auto tag = source.client().send(fmt::format("UID FETCH {} {}", uid, HEADER_ITEMS));
    if (!tag)
        return std::unexpected(header_fetch_failure(uid, tag.error()));
    return std::move(*tag);
}

ErrorOr<std::optional<MailHeader>> receive_header_fetch(ImapSource& source, std::int64_t uid, std::string_view tag)
{
    auto reply = source.client().receive(tag);
    if (!reply)
        return std::unexpected(header_fetch_failure(uid, reply.error()));
    auto fetches = matching_fetches(source.client(), std::move(*reply), std::to_string(uid));
    if (!fetches)
        return std::unexpected(header_fetch_failure(uid, fetches.error()));
    // The command succeeded but no response carried this UID, as when the message has been
    // deleted. That is an empty answer, not an error.
    if (fetches->empty())
        return std::optional<MailHeader> {};
    return header_from_fetch(fetches->front(), uid, now_ms());
}

// Writes UIDs as a compact set, joining consecutive ones: 1, 2, 3, 7, 9, 10 become "1:3,7,9:10".
// Only neighbours in the span are joined, so ascending input gives the shortest set, while 5, 3
// stays "5,3". An empty span gives an empty string.
std::string uid_set_of(std::span<std::int64_t const> uids)
{
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        auto last = i;
        while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1)
            ++last;
        if (!set.empty())
            set += ',';
        set += last == i ? std::to_string(uids[i]) : fmt::format("{}:{}", uids[i], uids[last]);
        i = last + 1;
    }
    return set;
}

namespace {

// The deadline's refusal (outside), or the tag of the command sent or why it could not be sent (inside).
using BatchTag = ErrorOr<Result<std::string>>;

// Keeps two kinds of failure apart: the deadline's refusal is the outer error and a failed send
// the inner one. fetch_header_batch() retries message by message after the inner kind but not
// after the outer.
BatchTag send_batch_fetch(ImapSource& source, std::span<std::int64_t const> uids)
{
    TRY(scan_deadline_exceeded(source.deadline()));
    return source.client().send(fmt::format("UID FETCH {} {}", uid_set_of(uids), HEADER_ITEMS));
}

// Every UID of the batch answered from one reply: its header, nothing when the reply holds none for it, or the
// failure of the whole command with the UID named as a single fetch names it (the deadline's refusal as it is).
std::vector<ErrorOr<std::optional<MailHeader>>> receive_batch_fetch(
    ImapSource& source, std::span<std::int64_t const> uids, BatchTag const& sent)
{
    std::vector<ErrorOr<std::optional<MailHeader>>> answers;
    answers.reserve(uids.size());
    // Gives every UID its own copy of the failure, worded with that UID, so the answers still line
    // up with the request.
    auto fail_all = [&](std::string const& failure) {
        for (auto uid : uids)
            answers.push_back(std::unexpected(header_fetch_failure(uid, failure)));
        return std::move(answers);
    };
    if (!sent) {
        for (std::size_t i = 0; i < uids.size(); ++i)
            answers.push_back(std::unexpected(sent.error()));
        return answers;
    }
    auto const& tag = *sent;
    if (!tag)
        return fail_all(tag.error());
    auto reply = source.client().receive(*tag);
    if (!reply)
        return fail_all(reply.error());
    auto fetches = matching_fetches(source.client(), std::move(*reply), uid_set_of(uids));
    if (!fetches)
        return fail_all(fetches.error());
    // Responses may come in any order, so they are indexed by UID; if a UID appears twice, the
    // first response is kept. The pointers refer to elements of `fetches`, which must not change
    // while the map is in use.
    std::map<std::int64_t, Response const*> by_uid;
    for (auto const& response : *fetches) {
        if (auto uid = fetch_uid(response))
            by_uid.try_emplace(*uid, &response);
    }
    // Read once, so that messages without any date in the same batch share one time.
    auto now = now_ms();
    // Walks the request and not the reply, so answers have the same count and order as `uids`, and
    // the caller can pair them by position.
    for (auto uid : uids) {
        auto found = by_uid.find(uid);
        answers.push_back(
            found == by_uid.end() ? std::optional<MailHeader> {} : header_from_fetch(*found->second, uid, now));
    }
    return answers;
}

} // namespace

// Fetches the headers of several messages with one command, using the reply sent ahead for exactly
// these UIDs if there is one. Returns one answer per UID, in the order asked.
std::vector<ErrorOr<std::optional<MailHeader>>> ImapSource::fetch_header_batch(std::span<std::int64_t const> uids)
{
    if (uids.empty())
        return {};
    // A single fetch sent ahead is still waiting for its reply. It is read and discarded first so
    // that it does not sit in front of the batch's reply.
    if (m_header_fetch) {
        auto ahead = std::move(*m_header_fetch);
        m_header_fetch.reset();
        if (ahead.tag)
            (void)m_client->receive(*ahead.tag);
    }
    std::optional<BatchTag> sent;
    if (m_batch_fetch) {
        auto ahead = std::move(*m_batch_fetch);
        m_batch_fetch.reset();
        // The UIDs must be equal in number and order; a batch that merely overlaps is not reused.
        if (std::ranges::equal(ahead.uids, uids))
            sent = std::move(ahead.tag);
        else if (ahead.tag && *ahead.tag)
            // Sent ahead but never collected: its reply is read and dropped, so it cannot mix with this one.
            (void)m_client->receive(**ahead.tag);
    }
    if (!sent)
        sent = send_batch_fetch(*this, uids);
    auto answers = receive_batch_fetch(*this, uids, *sent);
    // The server may refuse the set, or drop the connection, for one message of it (dovecot ends the session when
    // a message it is sending cannot be read): each UID is then asked alone, on a new session where the old one
    // was lost, so the others still arrive and only that message fails.
    bool failed = *sent && std::ranges::none_of(answers, [](auto const& answer) { return answer.has_value(); });
    // An empty answer counts as a value in the test above, so a reply that simply lacks the
    // messages is not a failure and starts no retry.
    bool lost = m_client->is_closed();
    // With one UID on a live connection a retry would only repeat the same command. On a lost
    // connection even a single UID is asked again.
    if (!failed || (!lost && uids.size() == 1))
        return answers;
    answers.clear();
    for (auto uid : uids) {
        // Checked before each UID, because any of these messages may end the session again. If
        // reopening fails, only this UID gets the error, and the next one tries to reopen once
        // more.
        if (m_client->is_closed()) {
            if (auto reopened = reopen(); !reopened) {
                answers.push_back(std::unexpected(header_fetch_failure(uid, reopened.error().to_string())));
                continue;
            }
        }
        answers.push_back(imap_fetch_headers(*this, uid));
    }
    return answers;
}

// Replaces a lost connection with a new login to the same mailbox, keeping this source and its
// deadline. Until the new session has passed its checks, the old client and state stay as they
// are.
ErrorOr<void> ImapSource::reopen()
{
    TRY(scan_deadline_exceeded(m_deadline));
    if (!m_reopen)
        return std::unexpected(Error::message(std::string(CONNECTION_LOST)));
    auto options = *m_reopen;
    // The new login gets only what is left of the budget: with 45 of 60 seconds used, it has 15.
    // Passing the original timeout would extend the session at each reopen.
    options.session_timeout = std::chrono::duration_cast<Milliseconds>(m_deadline - std::chrono::steady_clock::now());
    auto fresh = TRY(imap_connect_login(options));
    // A different UIDVALIDITY means the server has renumbered the mailbox, so a UID from the
    // earlier listing could now name another message.
    if (fresh->m_uid_validity != m_uid_validity) {
        fresh->drop();
        return std::unexpected(Error::message(
            fmt::format("重新连接后文件夹的 UIDVALIDITY 已变（{} → {}）", m_uid_validity, fresh->m_uid_validity)));
    }
    m_client->close();
    m_client = std::move(fresh->m_client);
    // `fresh` has just lost its client, and its destructor calls drop(); without this flag that
    // would dereference a null pointer.
    fresh->m_dropped = true;
    // Tags sent ahead belong to the old connection, and their replies will not arrive on the new
    // one.
    m_header_fetch.reset();
    m_batch_fetch.reset();
    return {};
}

void ImapSource::prefetch_header_batch(std::span<std::int64_t const> uids)
{
    // One fetch ahead at a time, whether single or batch. The UIDs are copied because the caller's
    // span need not live until the batch is collected, when they are compared with the request.
    if (!m_batch_fetch && !m_header_fetch && !uids.empty())
        m_batch_fetch
            = BatchFetch { std::vector<std::int64_t>(uids.begin(), uids.end()), send_batch_fetch(*this, uids) };
}

ErrorOr<std::optional<MailHeader>> imap_fetch_headers(ImapSource& source, std::int64_t uid)
{
    auto tag = TRY(send_header_fetch(source, uid));
    return receive_header_fetch(source, uid, tag);
}

ErrorOr<void> imap_set_seen(ImapSource& source, std::int64_t uid, bool seen)
{
    TRY(scan_deadline_exceeded(source.deadline()));
    // +FLAGS and -FLAGS change only the flag named, so the message's other flags stay as they are.
    // The returned FETCH responses are not needed here.
    auto stored
        = imap_uid_store(source.client(), std::to_string(uid), fmt::format("{} (\\Seen)", seen ? "+FLAGS" : "-FLAGS"));
    if (!stored) {
        // Asked again after a failure, so that a budget that ran out during the command is
        // reported as such and not as a failed flag change.
        TRY(scan_deadline_exceeded(source.deadline()));
        return std::unexpected(Error::message(fmt::format("写 FLAGS 失败（uid={}）：{}", uid, stored.error())));
    }
    return {};
}

void imap_logout(ImapSource& source)
{
    source.logout();
}

// Takes ownership and ends the session at once; a null pointer is accepted. The destructor that
// runs afterwards calls drop() again, which returns at its flag.
void imap_source_drop(std::unique_ptr<ImapSource> source)
{
    if (source)
        source->drop();
}

} // namespace Quill::Imap
