#include "mail/Digest.h"

#include "common/Crypto.h"
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "mail/Store.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

namespace Quill {

namespace {

constexpr std::string_view UNKNOWN_MAILBOX = "未知邮箱";
constexpr std::string_view EMPTY_LABEL = "—";

constexpr std::string_view DIGEST_PROMPT_ZH
    = "你是邮件助理。用户会把一段时间内收到的邮件按编号列出，每条包含：编号、时间、发件人、主题、正文摘要。\n"
      "\n"
      "你的任务：判断每封邮件对「现在」的重要性，并给出一句总的提示。\n"
      "\n"
      "判断重要性时按这些信号，而不是按邮件类型贴标签：\n"
      "- 有没有截止时间（今天/明天到期、约好的会议、报名截止）；\n"
      "- 要不要花钱、要不要回复、要不要做决定；\n"
      "- 是不是只有收件人本人能处理（验证码、账单、面试、合同、退款）；\n"
      "- 错过会有什么后果（账号被停、罚款、错过机会）。\n"
      "\n"
      "营销、推广、社群通知、订阅周报一律给低分。\n"
      "\n"
      "对每封邮件给出：\n"
      "- label：2–6 "
      "个汉字的自由标签，按内容自己起名（如「账单到期」「面试邀约」「需要回复」「营销」）。不要用固定分类表，同一批里"
      "含义相同的必须用同一个词；\n"
      "- score：0–100 的整数，越大越需要现在处理；\n"
      "- why：一句说明为什么是这个分数，不超过 30 个汉字，说具体的事，不要复述主题。\n"
      "\n"
      "另外给一句 headline：现在该看什么，不超过 40 个汉字，直接说事，不要「请注意查收」这类空话。\n"
      "\n"
      "只输出 JSON，不要 Markdown 代码块，不要任何解释：\n"
      "{\"headline\":\"…\",\"items\":[{\"i\":1,\"label\":\"…\",\"score\":0,\"why\":\"…\"}]}\n"
      "\n"
      "没有被列出的邮件不要编造；拿不准就给中等分并在 why 里说明拿不准。";

constexpr std::string_view DIGEST_PROMPT_EN
    = "You are an email assistant. The user lists the emails received recently, each with: index, time, sender, "
      "subject, snippet.\n"
      "\n"
      "Your job: judge how important each email is *right now*, and give one headline.\n"
      "\n"
      "Judge by these signals, not by email category:\n"
      "- Is there a deadline (due today/tomorrow, a booked meeting, a closing registration)?\n"
      "- Does it require money, a reply, or a decision?\n"
      "- Can only the recipient act on it (verification code, bill, interview, contract, refund)?\n"
      "- What happens if it is missed (account suspended, late fee, lost opportunity)?\n"
      "\n"
      "Marketing, promotions, community notices and newsletters always score low.\n"
      "\n"
      "For each email:\n"
      "- label: a free 1–3 word tag you invent from the content (e.g. \"Bill due\", \"Interview\", \"Needs reply\", "
      "\"Marketing\"). Do not use a fixed taxonomy; reuse the same word for the same meaning within one batch;\n"
      "- score: integer 0–100, higher = more urgent;\n"
      "- why: one clause (max 15 words) giving the concrete reason, not a restatement of the subject.\n"
      "\n"
      "Also give a headline: what to look at now, max 20 words, concrete, no filler.\n"
      "\n"
      "Output JSON only, no Markdown fence, no prose:\n"
      "{\"headline\":\"…\",\"items\":[{\"i\":1,\"label\":\"…\",\"score\":0,\"why\":\"…\"}]}\n"
      "\n"
      "Never invent emails that were not listed; when unsure, give a middle score and say so in why.";

constexpr std::uint8_t MAIL_TASK_GROUP = 0;

AiTask const DIGEST_TASK_ZH { "mail.digest", "邮件汇总", "Mail digest", DIGEST_PROMPT_ZH, 24'000, MAIL_TASK_GROUP,
    AiTaskKind::Summarize, AiLang::Chinese, false };
AiTask const DIGEST_TASK_EN { "mail.digest.en", "邮件汇总", "Mail digest", DIGEST_PROMPT_EN, 24'000, MAIL_TASK_GROUP,
    AiTaskKind::Summarize, AiLang::English, false };

// The selection, with one placeholder per chosen account from ?3 on ({accounts}); the texts cut to the stored
// bounds, as rows stored before them may hold a whole sender-made field.
constexpr std::string_view SELECT_ROWS
    = "SELECT DISTINCT COALESCE(i.uid, CAST(i.id AS TEXT)) AS id,\n"
      "                i.id AS item_id,\n"
      "                substr(i.title, 1, {title}), substr(i.from_addr, 1, {address}), substr(i.snippet, 1, {title}),\n"
      "                i.occurred_at, i.is_read,\n"
      "                COALESCE(\n"
      "                  CASE WHEN json_valid(c.config_json) THEN json_extract(c.config_json, '$.username') END,\n"
      "                  CASE WHEN json_valid(c.config_json) THEN json_extract(c.config_json, '$.email') END,\n"
      "                  c.display_name, i.connector_id\n"
      "                ) AS mailbox\n"
      "           FROM v_current_mail v\n"
      "           JOIN item i ON i.id = v.item_id\n"
      "           LEFT JOIN connector c ON c.id = i.connector_id\n"
      "          WHERE i.kind = 'mail'\n"
      "            AND i.connector_id IN ({accounts})\n"
      "            AND i.is_read = 0\n"
      "            AND i.occurred_at >= ?1\n"
      "          ORDER BY i.occurred_at DESC\n"
      "          LIMIT ?2";

std::string text_or_empty(Json const& object, char const* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

std::string trimmed_text(Json const& object, char const* key)
{
    return std::string(trim_white_space(text_or_empty(object, key)));
}

// A whole number as JSON holds it: integers only (2.0 is not one), unsigned ones above the signed range excluded.
std::optional<std::int64_t> whole_number(Json const& value)
{
    auto number = json_to_int64(value);
    if (!number)
        return std::nullopt;
    return *number;
}

// Scores out of 0..100 are clamped, whatever their size; fractions and non-numbers give `otherwise`.
std::int64_t clamped_score(Json const* value, std::int64_t otherwise)
{
    if (!value)
        return otherwise;
    if (value->is_number_unsigned())
        return std::min<std::uint64_t>(value->get<std::uint64_t>(), 100);
    if (value->is_number_integer())
        return std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, 100);
    return otherwise;
}

Json const* member(Json const& object, char const* key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<DigestReplyEntry> read_entry(Json const& element, std::size_t row_count)
{
    // A present "i" decides, even when it is not a number; "index" only stands in for a missing one.
    auto const* index_value = member(element, "i");
    if (!index_value)
        index_value = member(element, "index");
    if (!index_value)
        return std::nullopt;
    auto index = whole_number(*index_value);
    if (!index || *index < 1 || static_cast<std::uint64_t>(*index) > row_count)
        return std::nullopt;
    DigestReplyEntry entry;
    entry.index = static_cast<std::size_t>(*index);
    entry.score = clamped_score(member(element, "score"), 50);
    entry.label = trimmed_text(element, "label");
    if (entry.label.empty())
        entry.label = EMPTY_LABEL;
    entry.why = trimmed_text(element, "why");
    return entry;
}

MailDigest unavailable(std::string reason)
{
    MailDigest digest;
    digest.reason = std::move(reason);
    return digest;
}

std::optional<StoredDigest> load_stored_digest(Connection const& connection)
{
    auto row = connection.query_optional("SELECT fingerprint, lang, payload, created_at FROM mail_digest WHERE id = 1",
        [](Statement& statement) -> DbResult<StoredDigest> {
            auto fingerprint = TRY(statement.column_text(0));
            auto lang = TRY(statement.column_text(1));
            auto payload = TRY(statement.column_text(2));
            auto created_at = TRY(statement.column_int64(3));
            return StoredDigest { std::move(fingerprint), std::move(lang), std::move(payload), created_at };
        });
    if (!row)
        return std::nullopt;
    return std::move(*row);
}

} // namespace

DbResult<std::vector<DigestRow>> select_digest_rows(
    Connection const& connection, std::span<std::string const> accounts, std::int64_t now)
{
    std::string placeholders;
    for (std::size_t i = 0; i < accounts.size(); ++i)
        placeholders += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 3);
    auto statement = TRY(connection.prepare(fmt::format(fmt::runtime(SELECT_ROWS), fmt::arg("accounts", placeholders),
        fmt::arg("title", MAIL_TITLE_MAX_CHARS), fmt::arg("address", MAIL_ADDRESS_MAX_CHARS))));
    TRY(statement.bind(1, now - DIGEST_WINDOW_MS));
    TRY(statement.bind(2, DIGEST_MAX_ROWS));
    for (std::size_t i = 0; i < accounts.size(); ++i)
        TRY(statement.bind(static_cast<int>(i + 3), accounts[i]));
    std::vector<DigestRow> rows;
    while (TRY(statement.step())) {
        DigestRow row;
        row.id = TRY(statement.column_text(0));
        row.item_id = TRY(statement.column_int64(1));
        row.title = TRY(statement.column_optional_text(2)).value_or(std::string());
        // A message without a usable From is ordinary; it must not take the whole digest down.
        row.sender = TRY(statement.column_optional_text(3)).value_or(std::string());
        row.snippet = TRY(statement.column_optional_text(4)).value_or(std::string());
        row.occurred_at = TRY(statement.column_int64(5));
        row.is_read = TRY(statement.column_int64(6)) != 0;
        row.mailbox = TRY(statement.column_optional_text(7)).value_or(std::string(UNKNOWN_MAILBOX));
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

MailDigest fresh_digest(DigestReply reply, std::span<DigestRow const> rows, std::int64_t now)
{
    MailDigest digest;
    digest.available = true;
    digest.headline = std::move(reply.headline);
    digest.generated_at = now;
    for (auto& entry : reply.entries) {
        auto const& row = rows[entry.index - 1];
        digest.items.push_back({ row.id, row.item_id, row.title, row.sender, row.mailbox, std::move(entry.label),
            entry.score, std::move(entry.why), row.occurred_at });
    }
    sort_digest_items(digest.items);
    return digest;
}

void write_digest_items(Json& list, std::vector<MailDigestItem> const& items, bool with_tone)
{
    for (auto const& item : items) {
        Json entry = Json::object();
        entry["id"] = item.id;
        entry["itemId"] = item.item_id;
        entry["subject"] = item.subject;
        entry["from"] = item.from;
        entry["mailbox"] = item.mailbox;
        entry["label"] = item.label;
        entry["importance"] = item.importance;
        if (with_tone)
            entry["tone"] = digest_tone(item.importance);
        entry["reason"] = item.reason;
        entry["occurredAt"] = item.occurred_at;
        list.push_back(std::move(entry));
    }
}

} // namespace

std::string_view digest_tone(std::int64_t importance)
{
    if (importance > 84)
        return "hot";
    if (importance > 64)
        return "warm";
    if (importance > 44)
        return "normal";
    return "cool";
}

AiTask const& mail_digest_task(bool english)
{
    return english ? DIGEST_TASK_EN : DIGEST_TASK_ZH;
}

bool digest_lang_is_english(std::string_view lang)
{
    return lang.size() >= 2 && ascii_lower(lang.substr(0, 2)) == "en";
}

void to_json(Json& json, MailDigest const& digest)
{
    json = Json::object();
    json["available"] = digest.available;
    json["reason"] = digest.reason;
    json["headline"] = digest.headline;
    json["total"] = digest.items.size();
    json["important"] = std::count_if(digest.items.begin(), digest.items.end(),
        [](MailDigestItem const& item) { return item.importance > DIGEST_IMPORTANT_ABOVE; });
    json["generatedAt"] = digest.generated_at;
    json["stale"] = digest.stale;
    json["items"] = Json::array();
    write_digest_items(json["items"], digest.items, true);
}

std::string digest_fingerprint(std::span<std::string const> sorted_accounts, std::span<DigestRow const> rows)
{
    std::string text = "v3-mailbox#";
    for (auto const& account : sorted_accounts) {
        text += account;
        text += ',';
    }
    text += '#';
    for (auto const& row : rows)
        text += fmt::format("{}|{}|{};", row.id, row.occurred_at, row.is_read ? '1' : '0');
    return fmt::format("{:016x}:{}", fnv1a_64(text), rows.size());
}

std::string digest_model_input(std::span<DigestRow const> rows, bool english)
{
    std::string input;
    std::size_t number = 0;
    for (auto const& row : rows) {
        auto sender = row.sender.empty() ? std::string_view("?") : std::string_view(row.sender);
        auto title = truncate_chars_ellipsis(row.title, DIGEST_TITLE_CHARS);
        auto snippet = truncate_chars_ellipsis(row.snippet, DIGEST_SNIPPET_CHARS);
        if (english)
            input += fmt::format("#{}\n  time: {}\n  from: {}\n  subject: {}\n  snippet: {}\n", ++number,
                row.occurred_at, sender, title, snippet);
        else
            input += fmt::format("#{}\n  时间: {}\n  发件人: {}\n  主题: {}\n  摘要: {}\n", ++number, row.occurred_at,
                sender, title, snippet);
        input += '\n';
    }
    return input;
}

std::optional<DigestReply> read_digest_reply(std::string_view reply, std::size_t row_count)
{
    auto open = reply.find('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    auto close = reply.rfind('}');
    if (close == std::string_view::npos || close < open)
        return std::nullopt;
    auto value = parse_json_strict(reply.substr(open, close - open + 1), { .refuse_duplicate_keys = false });
    if (!value || !value->is_object())
        return std::nullopt;
    DigestReply result;
    result.headline = trimmed_text(*value, "headline");
    if (auto const* items = member(*value, "items"); items && items->is_array()) {
        for (auto const& element : *items) {
            if (!element.is_object())
                continue;
            if (auto entry = read_entry(element, row_count))
                result.entries.push_back(std::move(*entry));
        }
    }
    return result;
}

void sort_digest_items(std::vector<MailDigestItem>& items)
{
    std::stable_sort(items.begin(), items.end(), [](MailDigestItem const& a, MailDigestItem const& b) {
        if (a.importance != b.importance)
            return a.importance > b.importance;
        return a.occurred_at > b.occurred_at;
    });
}

std::string digest_payload_json(MailDigest const& digest)
{
    Json payload = Json::object();
    payload["headline"] = digest.headline;
    payload["items"] = Json::array();
    write_digest_items(payload["items"], digest.items, false);
    return json_compact(payload);
}

std::optional<MailDigest> load_digest_payload(StoredDigest const& row, bool stale)
{
    auto value = parse_json_strict(row.payload);
    if (!value || !value->is_object())
        return std::nullopt;
    auto const* items = member(*value, "items");
    if (!items || !items->is_array())
        return std::nullopt;
    MailDigest digest;
    for (auto const& element : *items) {
        if (!element.is_object())
            return std::nullopt;
        auto const* id = member(element, "id");
        if (!id || !id->is_string())
            return std::nullopt;
        MailDigestItem item;
        item.id = id->get<std::string>();
        auto whole = [&](char const* key) {
            auto const* found = member(element, key);
            return found ? whole_number(*found).value_or(0) : 0;
        };
        item.item_id = whole("itemId");
        item.subject = text_or_empty(element, "subject");
        item.from = text_or_empty(element, "from");
        item.mailbox = text_or_empty(element, "mailbox");
        item.reason = text_or_empty(element, "reason");
        auto const* label = member(element, "label");
        item.label = label && label->is_string() ? label->get<std::string>() : std::string(EMPTY_LABEL);
        item.importance = clamped_score(member(element, "importance"), 0);
        item.occurred_at = whole("occurredAt");
        digest.items.push_back(std::move(item));
    }
    sort_digest_items(digest.items);
    digest.available = true;
    digest.headline = text_or_empty(*value, "headline");
    digest.generated_at = row.created_at;
    digest.stale = stale;
    return digest;
}

MailDigest digest_fallback(std::optional<StoredDigest> const& row, bool english)
{
    if (row) {
        if (auto kept = load_digest_payload(*row, true))
            return std::move(*kept);
    }
    return unavailable(
        english ? "Could not summarize right now (model unavailable)." : "这次没能汇总（模型暂时不可用）。");
}

void backfill_digest_item_ids(DbHandle const& handle, std::vector<MailDigestItem>& items)
{
    if (std::none_of(items.begin(), items.end(), [](MailDigestItem const& item) { return item.item_id < 1; }))
        return;
    auto connection = open_db(handle, OPEN_READ_ONLY, false);
    if (!connection)
        return;
    for (auto& item : items) {
        if (item.item_id >= 1)
            continue;
        auto found = connection->query_optional(
            "SELECT id FROM item WHERE uid = ?1 LIMIT 1",
            [](Statement& statement) { return statement.column_int64(0); }, item.id);
        if (found && *found)
            item.item_id = **found;
    }
}

void store_digest(DbHandle const& handle, std::string_view fingerprint, std::string_view lang, std::string_view payload,
    std::int64_t now)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return;
    (void)connection->execute("INSERT INTO mail_digest (id, fingerprint, lang, payload, created_at)\n"
                              "         VALUES (1, ?1, ?2, ?3, ?4)\n"
                              "         ON CONFLICT(id) DO UPDATE SET\n"
                              "           fingerprint = excluded.fingerprint,\n"
                              "           lang        = excluded.lang,\n"
                              "           payload     = excluded.payload,\n"
                              "           created_at  = excluded.created_at",
        fingerprint, lang, payload, now);
}

DbResult<MailDigest> mail_digest_run(
    DbHandle const& handle, std::string_view lang, bool force, std::span<std::string const> accounts, std::int64_t now)
{
    bool english = digest_lang_is_english(lang);
    if (accounts.empty())
        return unavailable(english ? "No mailbox is selected for the auto digest." : "还没有勾选要自动汇报的邮箱。");

    auto connection = TRY(open_db(handle, OPEN_READ_WRITE, true));
    auto rows = TRY(select_digest_rows(connection, accounts, now));
    if (rows.empty())
        return unavailable(english ? "No unread email in the last 7 days." : "最近 7 天没有未读邮件。");

    std::vector<std::string> sorted_accounts(accounts.begin(), accounts.end());
    std::sort(sorted_accounts.begin(), sorted_accounts.end());
    auto fingerprint = digest_fingerprint(sorted_accounts, rows);

    auto kept = load_stored_digest(connection);
    if (!force && kept && kept->fingerprint == fingerprint && kept->lang == lang) {
        if (auto digest = load_digest_payload(*kept, false)) {
            backfill_digest_item_ids(handle, digest->items);
            return std::move(*digest);
        }
    }

    auto answer = ai_run_task_active(connection, mail_digest_task(english), digest_model_input(rows, english));
    if (!answer) {
        auto text = answer.error().to_string();
        auto line = fmt::format("[mail.digest] 调用失败：{}\n", text);
        std::fwrite(line.data(), 1, line.size(), stderr);
        auto fallback = digest_fallback(kept, english);
        if (!fallback.available)
            fallback.reason = std::move(text);
        return fallback;
    }

    auto reply = read_digest_reply(answer->content, rows.size());
    if (!reply || reply->entries.empty())
        return digest_fallback(kept, english);
    auto digest = fresh_digest(std::move(*reply), rows, now);
    store_digest(handle, fingerprint, lang, digest_payload_json(digest), now);
    return digest;
}

} // namespace Quill
