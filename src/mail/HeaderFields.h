#pragma once

#include "mail/MailHeader.h"
#include "mail/Mime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Reading the header fields both mail sources (IMAP and Gmail) store for every message. Pure, never failing: a value
// that does not read gives none.

// The bare address of a From value, read with its comments removed: the text inside the last angle brackets, else
// the last word when it holds "@" (parentheses stripped from its ends). A value that is only a comment is read as
// written. Display names are not kept.
std::optional<std::string> sender_address(std::string_view value);

// A Message-ID for matching: one "<" and one ">" removed, trimmed, in full Unicode lower case; empty gives none.
std::optional<std::string> normalize_message_id(std::optional<std::string_view> value);

// An RFC 2822 date-time ("Mon, 1 Jul 2024 10:00:00 +0800 (CST)") as Unix milliseconds. Obsolete zone names count,
// unknown zone letters read as +0000, two- and three-digit years are widened, comments count as blanks (also before
// the zone), and the day of week is not checked: a wrong one is the sender's slip, the date still stands.
std::optional<std::int64_t> parse_rfc2822_date_ms(std::string_view text);

// An IMAP INTERNALDATE ("07-Jul-2024 10:00:00 +0200", the day may be blank-padded) as Unix milliseconds.
std::optional<std::int64_t> parse_internal_date_ms(std::string_view text);

// Fills the fields both sources take from a message's header block alike: subject (decoded; "(无主题)" when
// missing or blank), to, cc, the sender's bare address, the Message-ID with its matching form, In-Reply-To,
// References, and whether the Content-Type is multipart/mixed.
void fill_header_fields(MailHeader& header, MimeHeaders const& headers);

// The Date header, trimmed and read as an RFC 2822 date-time.
std::optional<std::int64_t> header_date_ms(MimeHeaders const& headers);

} // namespace Quill
