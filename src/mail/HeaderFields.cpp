/*
 * Reduces the header values of one message to stored fields and Unix-millisecond dates.
 * fill_header_fields decodes each field and passes From through sender_address and Message-ID
 * through normalize_message_id. sender_address reads the value twice at most: first with its
 * comments removed, then as written if that gave no address. The date functions differ only in how
 * strictly they parse, and header_date_ms takes the lenient one. Nothing is shared between calls,
 * and a value that cannot be read comes back as an empty optional.
 */
#include "mail/HeaderFields.h"

#include "common/Date.h"
#include "common/Unicode.h"

#include <vector>

namespace Quill {

namespace {

// The text without its RFC 5322 comments: "(…)" outside quoted strings, nested, with backslash escapes; one left
// open runs to the end. Nothing stands in a comment's place, since one may sit inside an address
// ("pete(his account)@silly.test").
std::string without_comments(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            // An escaped character is skipped whole, so an escaped parenthesis does not change the
            // depth: "(a\)b)c" leaves "c".
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            continue;
        }
        if (c == '(' && !quoted) {
            depth = 1;
            continue;
        }
        out += c;
        // Quotes stay in the output, and a "(" between them is plain text. An escaped pair is
        // copied in one step, so that \" does not end the quoted string early.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < text.size()) {
            out += text[++i];
        }
    }
    return out;
}

std::optional<std::string> address_in(std::string_view value)
{
    auto text = trim_white_space(value);
    if (text.empty())
        return std::nullopt;
    // Searching from the right lets a display name contain angle brackets of its own. An empty
    // pair "<>" fails the test and falls through to the word search.
    auto open = text.rfind('<');
    auto close = text.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
        return std::string(trim_white_space(text.substr(open + 1, close - open - 1)));

    // The last white-space separated word that holds an address, so that a trailing "(display name)" comment does
    // not hide the address before it.
    std::vector<std::string_view> words;
    std::size_t offset = 0;
    std::size_t word_start = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        if (is_white_space(next_scalar(text, offset))) {
            // A run of blanks yields no empty words, because word_start moves past each blank.
            // next_scalar advances offset by a whole character, so start is kept to mark where the
            // word ended.
            if (start > word_start)
                words.push_back(text.substr(word_start, start - word_start));
            word_start = offset;
        }
    }
    if (text.size() > word_start)
        words.push_back(text.substr(word_start));
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        auto word = *it;
        while (!word.empty() && (word.front() == '(' || word.front() == ')'))
            word.remove_prefix(1);
        while (!word.empty() && (word.back() == '(' || word.back() == ')'))
            word.remove_suffix(1);
        if (word.find('@') != std::string_view::npos)
            return std::string(word);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> sender_address(std::string_view value)
{
    if (auto address = address_in(without_comments(value)))
        return address;
    // Some senders write nothing but a comment: "(someone@example.com)".
    return address_in(value);
}

std::optional<std::string> normalize_message_id(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    auto text = trim_white_space(*value);
    if (text.starts_with('<'))
        text.remove_prefix(1);
    if (text.ends_with('>'))
        text.remove_suffix(1);
    // The second trim removes blanks that stood inside the brackets: "< AB@Host >" becomes
    // "ab@host".
    auto normalized = to_lower_full(trim_white_space(text));
    if (normalized.empty())
        return std::nullopt;
    return normalized;
}

std::optional<std::int64_t> parse_rfc2822_date_ms(std::string_view text)
{
    return parse_rfc2822_date(text,
        Rfc2822Options {
            .weekday = Rfc2822Options::Weekday::Ignored,
            .unknown_zone = Rfc2822Options::UnknownZone::ReadAsUtc,
            .comments = true,
        });
}

std::optional<std::int64_t> parse_internal_date_ms(std::string_view text)
{
    return parse_date_with_pattern(text, "%d-%b-%Y %H:%M:%S %z", DatePatternOptions { .fixed_widths = true });
}

void fill_header_fields(MailHeader& header, MimeHeaders const& headers)
{
    auto subject = mime_decode_words(headers, "subject");
    // Trimming only decides whether the subject is blank; a subject with text is stored with its
    // outer blanks.
    header.subject = subject && !trim_white_space(*subject).empty() ? *subject : "(无主题)";
    header.to = mime_decode_words(headers, "to").value_or("");
    header.cc = mime_decode_words(headers, "cc").value_or("");
    // Without a From field header.from keeps its earlier value; a From without an address
    // overwrites it with none.
    if (auto from = mime_decode_words(headers, "from"))
        header.from = sender_address(*from);
    header.message_id = mime_decode_words(headers, "message-id");
    header.message_id_norm = normalize_message_id(header.message_id);
    header.in_reply_to = mime_decode_words(headers, "in-reply-to");
    header.references = mime_decode_words(headers, "references");
    // Lower-casing makes the match independent of the sender's spelling. Without a Content-Type
    // the flag stays as the caller set it.
    if (auto content_type = mime_header_get(headers, "content-type"))
        header.has_attachment = ascii_lower(*content_type).find("multipart/mixed") != std::string::npos;
}

std::optional<std::int64_t> header_date_ms(MimeHeaders const& headers)
{
    auto date = mime_decode_words(headers, "date");
    if (!date)
        return std::nullopt;
    return parse_rfc2822_date_ms(trim_white_space(*date));
}

} // namespace Quill
