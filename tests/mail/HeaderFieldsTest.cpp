/*
 * Table-driven tests of the parsers that turn raw mail header text into an address, a message id
 * or a time. Each test walks a local array of input and expected result, calls one parser per row
 * and compares optionals, so "no value" is an outcome of its own. The tests share no state and can
 * run in any order.
 */
#include "mail/HeaderFields.h"

#include <gtest/gtest.h>

using namespace Quill;

TEST(HeaderFields, SenderAddress)
{
    struct Case {
        std::string value;
        // An empty optional and an optional holding "" compare unequal, so the table can tell "no
        // address found" from "an empty one found".
        std::optional<std::string> address;
    };
    // With several bracketed parts the last wins: "<a@x> <b@y>" gives "b@y". A blank between the
    // brackets matters: "< >" gives an empty string, while "broken <>" gives no value. The
    // ideographic space U+3000 separates a name from a bare address as an ordinary blank does.
    Case const cases[] = {
        { "张三 <zhang@example.com>", "zhang@example.com" },
        { "\"Doe, John\" < john@example.com >", "john@example.com" },
        { "<a@x> <b@y>", "b@y" },
        { "< >", "" },
        { "plain@example.com", "plain@example.com" },
        { "(plain@example.com)", "plain@example.com" },
        { "plain@example.com (Plain Person)", "plain@example.com" },
        { "Display Name Only", std::nullopt },
        { "broken <>", std::nullopt },
        { "  ", std::nullopt },
        { "", std::nullopt },
        { "名\u3000mail@example.com", "mail@example.com" },
        // Comments go before the address is taken, nested ones and escaped parentheses included; quoted text keeps
        // its parentheses.
        { "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "pete@silly.test" },
        { "pete(his account)@silly.test(his host)", "pete@silly.test" },
        { "a@x.test (old address: <b@y.test>)", "a@x.test" },
        { "c@x.test (outer (inner <d@y.test>) still outer)", "c@x.test" },
        { "\"(not a comment)\" <e@x.test>", "e@x.test" },
        { "f@x.test (unterminated", "f@x.test" },
    };
    // EXPECT_EQ does not stop the loop, so one run reports each failing row, labelled with its
    // input.
    for (auto const& c : cases)
        EXPECT_EQ(sender_address(c.value), c.address) << c.value;
}

TEST(HeaderFields, MessageIdNormalisation)
{
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::string> normalized;
    };
    // One bracket comes off each end, even when its partner is absent, so "<<double>>" keeps an
    // inner pair. Only ASCII letters are lowered: "ÀB@X" becomes "àb@x" here, so the accented
    // letter is folded too.
    Case const cases[] = {
        { "<ABC.123@Example.COM>", "abc.123@example.com" },
        { "  < spaced@x >  ", "spaced@x" },
        { "only-close>", "only-close" },
        { "<only-open", "only-open" },
        { "<<double>>", "<double>" },
        { "<ÀB@X>", "àb@x" },
        { "<>", std::nullopt },
        { "", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    // The fallback text gives the row without a value something printable.
    for (auto const& c : cases)
        EXPECT_EQ(normalize_message_id(c.value), c.normalized) << c.value.value_or("(none)");
}

TEST(HeaderFields, Dates)
{
    struct Case {
        std::string text;
        // Milliseconds since the Unix epoch in UTC; times before 1970 are negative, so a negative
        // number cannot serve as a failure mark.
        std::optional<std::int64_t> ms;
    };
    // The zone offset is subtracted: 10:00 at +0800 is 02:00 UTC, the same instant as the GMT row.
    // Seconds may be left out, the zone may not. Two-digit years 49 and 00 mean 2049 and 2000.
    Case const cases[] = {
        { "Mon, 1 Jul 2024 10:00:00 +0800", 1719799200000 },
        { "  Mon, 01 Jul 2024 10:00:00 +0800 (CST)  ", 1719799200000 },
        { "mon,1 jul 2024 10:00:00 +0800 (China (Standard) \\) Time)", 1719799200000 },
        { "1 Jul 2024 02:00 GMT", 1719799200000 },
        { "Sun, 06 Nov 1994 08:49:37 EST", 784129777000 },
        { "1 Jan 49 00:00:00 UT", 2493072000000 },
        { "Sat, 1 Jan 00 00:00:00 +0000", 946684800000 },
        { "1 Jan 1970 00:00:00 +0100", -3600000 },
        { "1 Jul 2024 02:00:00 Z", 1719799200000 }, // military zones read as UTC
        { "Thu, 29 Feb 2024 12:00:00 +0000", 1709208000000 },
        // A wrong day of week is the sender's slip; the date itself stands.
        { "Tue, 1 Jul 2024 10:00:00 +0800", 1719799200000 },
        // Comments may stand wherever blanks may.
        { "Wed, 20 Sep 1995 00:19:00 (EDT) -0400", 811570740000 },
        { "Wed, 20 Sep 1995 00:19:00 (EDT) -0400 (EDT)", 811570740000 },
        { "Wed,(c) 20 Sep(c)1995 00:19:00(c)-0400", 811570740000 },
        { "Wed, 20 Sep 1995 00:19:00 (EDT -0400", std::nullopt },
        { "Fri, 30 Feb 2024 12:00:00 +0000", std::nullopt },
        { "1 Jul 2024 24:00:00 +0000", std::nullopt },
        { "1 Jul 2024 10:00:00 +2400", std::nullopt },
        { "1 Jul 2024 10:00:00 +0800 trailing", std::nullopt },
        { "1 Jul 2024 10:00:00", std::nullopt },
        { "2024-07-01T10:00:00Z", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_rfc2822_date_ms(c.text), c.ms) << c.text;
}

TEST(HeaderFields, InternalDates)
{
    struct Case {
        std::string text;
        std::optional<std::int64_t> ms;
    };
    // Stricter than the header form: hyphens, a four-digit year and a zone are required, though
    // the day may be padded with a blank and the month's case is free. 10:00 at +0200 is 08:00
    // UTC.
    Case const cases[] = {
        { "07-Jul-2024 10:00:00 +0200", 1720339200000 },
        { " 7-jul-2024 10:00:00 +0200", 1720339200000 },
        { "07-Jul-24 10:00:00 +0200", std::nullopt },
        { "07-Jul-2024 10:00:00", std::nullopt },
        { "07 Jul 2024 10:00:00 +0200", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_internal_date_ms(c.text), c.ms) << c.text;
}
