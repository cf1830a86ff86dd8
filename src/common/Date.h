#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Reading the date-times that mail headers, IMAP and feeds are written with, as Unix milliseconds. Pure, never
// failing: text that does not read gives none. White space is any character with the Unicode White_Space
// property, and white space around the whole text is ignored.

// A calendar date (proleptic Gregorian) and a time of day, with the offset east of UTC it was written in.
struct CivilDateTime {
    std::int64_t year { 1970 };
    int month { 1 };
    int day { 1 };
    int hour { 0 };
    int minute { 0 };
    int second { 0 };
    int millisecond { 0 };
    int offset_minutes { 0 };
};

// None when a field is out of range: the year outside ±262143, the month outside 1 to 12, a day its month does not
// have, an hour above 23, a minute above 59 or a second above 60 (a leap second counts as the first second of the
// next minute).
std::optional<std::int64_t> civil_to_unix_ms(CivilDateTime const& time);

// What the RFC 2822 readings of feeds and mail differ in. The defaults read as feeds do.
struct Rfc2822Options {
    enum class Weekday {
        // Any word of three or more letters before the comma is passed over unread (feeds).
        Ignored,
        // A three-letter day name that must name the date's day of week; another refuses the whole value (mail).
        MustMatchDate,
    };
    enum class UnknownZone {
        // A zone word that is neither an obsolete zone name nor a military letter refuses the value (feeds).
        Refused,
        // Any zone word that is not an obsolete zone name reads as +0000, as RFC 2822 advises (mail).
        ReadAsUtc,
    };

    Weekday weekday { Weekday::Ignored };
    UnknownZone unknown_zone { UnknownZone::Refused };
    // Comments "(…)", nested and with backslash escapes, count as white space: before and after the zone and between
    // any two other parts (mail writes "00:19:00 (EDT) -0400"). When false nothing may follow the zone.
    bool comments { false };
};

// "[Mon,] 1 Jul 2024 10:00[:00] +0800": a day of one or two digits, a three-letter month name (any case), a year
// of two to nine digits (two digits: below 50 in the 2000s, else the 1900s; three digits: plus 1900), a time with
// an hour of one or two digits and optional seconds, and a zone: "+hhmm" / "-hhmm" (hours to 23), an obsolete
// name (UT, GMT, UTC, EST, EDT, CST, CDT, MST, MDT, PST, PDT) or a military letter other than J, read as +0000.
// Blanks between the parts may be missing or repeated.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text, Rfc2822Options const& options = {});

// "2024-07-01T10:00:00.5+08:00": "T", "t" or a space between date and time, an optional fraction (milliseconds
// kept, further digits dropped), a second of 60 accepted, and a required offset "Z", "z" or ±hh:mm.
std::optional<std::int64_t> parse_rfc3339_date(std::string_view text);

struct DatePatternOptions {
    // False: %Y takes one to nine digits, the other fields one or two. True: %Y exactly four digits and %m %H %M %S
    // exactly two (%d still one or two, for the blank-padded days of IMAP dates).
    bool fixed_widths { false };
};

// A strftime-like pattern over the whole text: %Y %m %d %H %M %S are numbers, %b a three-letter month name (any
// case), %z an offset "+hhmm" / "-hhmm"; a blank matches any run of white space, even none; any other character
// matches itself. A pattern without a date reads 1970-01-01; time fields and the zone it does not name are zero.
std::optional<std::int64_t> parse_date_with_pattern(
    std::string_view text, std::string_view pattern, DatePatternOptions const& options = {});

// Unix milliseconds as RFC 3339 in UTC with exactly three fractional digits: "2026-03-01T08:05:09.042Z". A value
// whose year falls outside 0000 to 9999 is written as "1970-01-01T00:00:00.000Z".
std::string format_rfc3339_utc_ms(std::int64_t unix_ms);

} // namespace Quill
