/*
 * Answers the assistant's questions about mail and subscribed feeds from the local database, as
 * Chinese text written for a model to read. The two overviews list the accounts or subscriptions
 * first and then the latest entries with their numbers; the two readers take such a number and
 * return one entry with its body. Refusals are failed outcomes returned here, while a failing
 * query leaves through TRY and is turned into one by the wrappers in ToolText.h. The tools exist
 * for the agent once register_mail_feed_agent_tools has run.
 */
#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "agent/data/ToolText.h"
#include "agent/tools/Labels.h"
#include "common/Text.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "feed/FeedStore.h"
#include "mail/Account.h"
#include "mail/Queries.h"

#include <algorithm>
#include <fmt/format.h>

namespace Quill {

namespace {

// Both overviews pass these to clamped_limit: no limit gives 15, 100 gives 40 and 0 gives 1.
constexpr std::int64_t LIST_DEFAULT = 15;
constexpr std::int64_t LIST_MAX = 40;

// The text without surrounding white space, or the fallback when that leaves nothing.
std::string collapsed_or(std::optional<std::string> const& text, std::string_view fallback)
{
    if (!text || is_blank(*text))
        return std::string(fallback);
    return collapse_whitespace(*text);
}

std::string_view read_mark(bool is_read)
{
    return is_read ? "已读" : "未读";
}

DbResult<ToolOutcome> mail_overview(Connection const& connection, std::string_view arguments)
{
    // An absent or unreadable account is not refused; it means mail from all accounts.
    auto account = arg_str(arguments, "account");
    auto limit = clamped_limit(arguments, "limit", LIST_DEFAULT, LIST_MAX);
    auto unread_only = arg_bool(arguments, "unread_only");
    auto accounts = TRY(mail_connectors_list(connection));
    auto unread = TRY(mail_unread_by_connector(connection));
    // An account without a pair in the counts has 0 unread.
    auto unread_of = [&](std::string_view id) -> std::int64_t {
        auto found = std::find_if(unread.begin(), unread.end(), [&](auto const& pair) { return pair.first == id; });
        return found == unread.end() ? 0 : found->second;
    };

    std::string text;
    if (accounts.empty()) {
        text = "还没有配置任何邮箱账号。";
    } else {
        // The total is summed over the listed accounts, so a count whose id is not among them is
        // left out and the heading agrees with the lines below it.
        std::int64_t total = 0;
        for (auto const& row : accounts)
            total += unread_of(row.id);
        text = fmt::format("邮箱账号 {} 个（未读合计 {}）：", accounts.size(), total);
        for (auto const& row : accounts) {
            text += fmt::format("\n- id={} {}｜未读 {}{}", row.id, truncate_chars_ellipsis(row.display_name, 40),
                unread_of(row.id), row.enabled ? "" : "｜已停用");
        }
    }
    // The filter borrows the text held by account, which has to stay alive until the query below
    // has run.
    std::optional<std::string_view> filter;
    if (account) {
        // An unknown id is refused before the query, so that a mistyped one is not taken for an
        // account without mail. With no accounts configured, every given id ends here.
        if (std::none_of(accounts.begin(), accounts.end(), [&](auto const& row) { return row.id == *account; }))
            return ToolOutcome::failed(fmt::format(
                "没有 id 为 {} 的邮箱账号。上面列的是现有的账号，请用其中的 id、或者省略这个参数。", *account));
        filter = *account;
    }

    auto rows = TRY(
        unread_only ? mail_unread_query(connection, limit, filter) : mail_inbox_query(connection, limit, 0, filter));
    // Finding nothing is an answer, not a failure: the account list is kept and the outcome is a
    // success.
    if (rows.empty()) {
        text += unread_only ? "\n\n没有未读邮件。" : "\n\n这个范围内没有邮件。";
        return ToolOutcome { std::move(text), true };
    }
    text += fmt::format("\n\n{} {} 封（最近在前）：", unread_only ? "未读" : "最近", rows.size());
    for (auto const& row : rows) {
        // The number after # is the id that mail_read expects, so it has to stay in the line.
        text += fmt::format("\n- #{} {}｜{}｜{}{}", row.id, time_label(row.occurred_at),
            collapsed_or(row.from, "未知发件人"), truncate_chars_ellipsis(row.title, 80), row.is_read ? "" : "｜未读");
    }
    text += "\n\n看某一封的正文用 mail_read（需要用户确认）。";
    return ToolOutcome { std::move(text), true };
}

// Runs through with_tool_id, which has already read the id and opened a read-only connection;
// reading a mail here therefore cannot change its unread state.
DbResult<ToolOutcome> mail_read(Connection const& connection, std::int64_t id)
{
    // Two kinds of failure are kept apart: a failing query leaves through TRY, while a missing
    // mail is an empty optional and gets a message that sends the model back to the overview.
    auto detail = TRY(mail_detail_load(connection, id));
    if (!detail)
        return ToolOutcome::failed(
            fmt::format("找不到编号为 {} 的邮件（可能已经失效或被删除）。先用 mail_overview 看一遍现有编号。", id));
    auto const& mail = *detail;
    auto text = fmt::format("#{}《{}》\n发件人：{}\n时间：{}\n状态：{}", mail.row.id,
        truncate_chars_ellipsis(mail.row.title, 120), collapsed_or(mail.row.from, "未知"),
        time_label(mail.row.occurred_at), read_mark(mail.row.is_read));
    if (!is_blank(mail.to_addrs))
        text += fmt::format("\n收件人：{}", trim_white_space(mail.to_addrs));
    // An absent body and a blank one are treated alike. The notice tells the model to ask the user
    // to open the mail, because calling this tool again fetches nothing.
    if (mail.body_text && !is_blank(*mail.body_text))
        text += outside_body_section(*mail.body_text);
    else
        text
            += "\n\n正文不在本机（本地只常驻最近 100 封的正文，这一封还没取回或已被释放）。请让用户在邮件面板里打开这一"
               "封，取回后再问一次。**不要**凭标题猜正文，也**不要**重试本工具。";
    return ToolOutcome { std::move(text), true };
}

// Same shape as mail_overview, except that each subscription row already carries its own unread
// count, so no separate lookup is needed.
DbResult<ToolOutcome> feed_overview(Connection const& connection, std::string_view arguments)
{
    auto source = arg_str(arguments, "source");
    auto limit = clamped_limit(arguments, "limit", LIST_DEFAULT, LIST_MAX);
    auto unread_only = arg_bool(arguments, "unread_only");
    auto subscriptions = TRY(feed_subscription_rows(connection));

    std::string text;
    if (subscriptions.empty()) {
        text = "还没有订阅任何源。";
    } else {
        std::int64_t total = 0;
        for (auto const& row : subscriptions)
            total += row.unread_count;
        text = fmt::format("订阅源 {} 个（未读合计 {}）：", subscriptions.size(), total);
        for (auto const& row : subscriptions) {
            // The group is always named, with a fixed label when blank, while the sync failures
            // appear only when the count is above zero.
            text += fmt::format("\n- id={}《{}》{}｜未读 {}{}", row.id, truncate_chars_ellipsis(row.title, 60),
                is_blank(row.group) ? std::string("｜未分组")
                                    : fmt::format("｜分组：{}", truncate_chars_ellipsis(row.group, 20)),
                row.unread_count,
                row.consecutive_failures > 0 ? fmt::format("｜连续 {} 次同步失败", row.consecutive_failures)
                                             : std::string());
        }
    }
    // Checked before any entry is queried. An absent or unreadable source skips the test and means
    // all subscriptions.
    if (source
        && std::none_of(subscriptions.begin(), subscriptions.end(), [&](auto const& row) { return row.id == *source; }))
        return ToolOutcome::failed(
            fmt::format("没有 id 为 {} 的订阅源。上面列的是现有的源，请用其中的 id、或者省略这个参数。", *source));

    // The lambda is called on the spot so that one TRY covers all four queries. The test for both
    // conditions has to come first: after the plain source test it would never be reached, and
    // unread_only would be ignored for a single source.
    auto entries = TRY([&]() -> DbResult<std::vector<FeedEntryRow>> {
        if (source && unread_only)
            return feed_unread_recent_entries(connection, limit, std::string_view(*source));
        if (source)
            return feed_entries_of(connection, *source, limit);
        if (unread_only)
            return feed_unread_recent_entries(connection, limit, std::nullopt);
        return feed_recent_entries(connection, limit);
    }());
    if (entries.empty()) {
        text += unread_only ? "\n\n没有未读的订阅条目。" : "\n\n这个范围内没有条目。";
        return ToolOutcome { std::move(text), true };
    }
    // This counts the entries returned under the limit, not everything stored.
    text += fmt::format("\n\n最近 {} 条（最近在前）：", entries.size());
    for (auto const& entry : entries) {
        text += fmt::format("\n- #{} {}｜{}{}", entry.item_id, time_label(entry.published_ms),
            truncate_chars_ellipsis(entry.title, 80), entry.is_read ? "" : "｜未读");
    }
    text += "\n\n看某一条的正文用 feed_read（需要用户确认）。";
    return ToolOutcome { std::move(text), true };
}

DbResult<ToolOutcome> feed_read(Connection const& connection, std::int64_t id)
{
    // The detail is not optional here, unlike in mail_read: whatever error the load gives for an
    // unknown id becomes the text of the failed outcome.
    auto entry = TRY(feed_entry_detail(connection, id));
    auto text = fmt::format("#{}《{}》\n时间：{}\n状态：{}", entry.item_id, truncate_chars_ellipsis(entry.title, 120),
        time_label(entry.published_ms), read_mark(entry.is_read));
    if (entry.author && !is_blank(*entry.author))
        text += fmt::format("\n作者：{}", collapse_whitespace(*entry.author));
    if (entry.link && !is_blank(*entry.link))
        text += fmt::format("\n原文：{}", trim_white_space(*entry.link));
    // outside_body_section is meant for text that is not blank, so a blank body takes the notice
    // instead.
    if (!is_blank(entry.body_text))
        text += outside_body_section(entry.body_text);
    else
        text += "\n\n本机只有这一条的摘要，没有正文。请用户在订阅面板里点开原文；**不要**根据标题或摘要编造正文。";
    return ToolOutcome { std::move(text), true };
}

} // namespace

// The overviews receive the raw arguments through reading_tool, the readers a parsed id through
// with_tool_id. The reply texts above mention mail_read, mail_overview and feed_read by name, so
// renaming a tool means changing those too.
void register_mail_feed_agent_tools()
{
    register_agent_tool("mail_overview", reading_tool(mail_overview));
    register_agent_tool("mail_read",
        [](DbHandle const& handle, std::string_view arguments) { return with_tool_id(handle, arguments, mail_read); });
    register_agent_tool("feed_overview", reading_tool(feed_overview));
    register_agent_tool("feed_read",
        [](DbHandle const& handle, std::string_view arguments) { return with_tool_id(handle, arguments, feed_read); });
}

} // namespace Quill
