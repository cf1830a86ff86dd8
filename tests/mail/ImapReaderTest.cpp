/*
 * Checks the layers that turn IMAP bytes into results: parsing one response, cutting a byte stream
 * into responses, and the session helpers for quoting, login hints and message headers. No server
 * is involved; input is written out as strings. read_all_responses plays a transcript through the
 * reader, while parse_response takes a single response with its literals already joined. The
 * reader tests cover both what must be kept byte for byte and the limits on line, literal and
 * parsed size.
 */
#include "mail/ImapTestSupport.h"
#include "mail/imap/ImapConnection.h"
#include "mail/imap/ImapResponse.h"
#include "mail/imap/ImapSession.h"

#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Imap;

namespace {

// Records a failure but lets the test go on with an empty Response, because a fatal assertion
// cannot be used in a function that returns a value.
Response parse_ok(std::string_view raw)
{
    auto response = parse_response(raw);
    EXPECT_TRUE(response) << raw << ": " << (response ? "" : response.error());
    return response.value_or(Response {});
}

} // namespace

TEST(ImapReader, StatusResponsesKeepCodeAndText)
{
    auto greeting = parse_ok("* OK [CAPABILITY IMAP4rev1 LITERAL+ STARTTLS AUTH=PLAIN] Dovecot (Debian) ready.");
    EXPECT_EQ(greeting.kind, Response::Kind::Untagged);
    EXPECT_EQ(greeting.keyword, "OK");
    EXPECT_EQ(
        capability_list(greeting), (std::vector<std::string> { "IMAP4REV1", "LITERAL+", "STARTTLS", "AUTH=PLAIN" }));

    auto refused = parse_ok("A1 NO [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(refused.kind, Response::Kind::Tagged);
    EXPECT_EQ(refused.tag, "A1");
    EXPECT_EQ(refused.code, "AUTHENTICATIONFAILED");
    // The text still holds the bracketed code, so an error message can show the server's words
    // whole, while code gives it without brackets.
    EXPECT_EQ(refused.text, "[AUTHENTICATIONFAILED] Authentication failed.");

    auto validity = parse_ok("* OK [UIDVALIDITY 3857529045] UIDs valid");
    EXPECT_EQ(validity.code, "UIDVALIDITY 3857529045");
    auto exists = parse_ok("* 172 EXISTS");
    EXPECT_EQ(exists.number, 172u);
    EXPECT_EQ(exists.keyword, "EXISTS");
    EXPECT_EQ(parse_ok("+ go ahead").kind, Response::Kind::Continuation);
}

TEST(ImapReader, FetchWithLiteralQuotedNilAndSectionName)
{
    std::string header = "Subject: Hi\r\nFrom: a@b.test\r\n\r\n";
    // The literal's length has to match the header byte for byte: 13 + 16 + 2 = 31, line ends
    // included. A wrong count would shift the closing bracket into or out of the literal.
    std::string raw = "* 12 FETCH (UID 4827313 FLAGS (\\Seen $Forwarded) RFC822.SIZE 44827 INTERNALDATE "
                      "\"07-Jul-2024 10:00:00 +0200\" X-NOTE \"say \\\"hi\\\" \\\\ there\" X-NIL NIL "
                      "BODY[HEADER.FIELDS (FROM SUBJECT)] {"
        + std::to_string(header.size()) + "}\r\n" + header + ")";
    auto response = parse_ok(raw);
    EXPECT_EQ(fetch_uid(response), 4827313u);
    auto items = fetch_items(response);
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[6].first, "BODY[HEADER.FIELDS (FROM SUBJECT)]");
    EXPECT_EQ(items[6].second->text, header);
    EXPECT_EQ(fetch_item(response, "X-NOTE")->text, "say \"hi\" \\ there");
    EXPECT_EQ(fetch_item(response, "X-NIL")->kind, Value::Kind::Nil);
    EXPECT_EQ(fetch_item(response, "FLAGS")->items.size(), 2u);
}

TEST(ImapReader, MalformedResponsesFailWithText)
{
    char const* cases[] = {
        "",
        "*",
        "* 3 FETCH (UID 1",
        "* 3 FETCH (UID \"open",
        "* 3 FETCH (BODY[HEADER {5}\r\nab)",
        "* 3 FETCH (X {12}\r\nshort)",
        "* 3 FETCH (X {1x}\r\nshort)",
        "A1 MAYBE fine",
        "* 4 OK numbered status",
    };
    for (auto const* raw : cases)
        EXPECT_FALSE(parse_response(raw)) << raw;
    // The brackets balance, so nesting 200 deep is what makes this fail.
    std::string deep = "* 1 FETCH " + std::string(200, '(') + std::string(200, ')');
    EXPECT_FALSE(parse_response(deep));
}

TEST(ImapReader, ReaderJoinsLiteralsAcrossLinesAndStopsAtCaps)
{
    // The five literal bytes are a, b, CR, LF and c. The line end among them must not split the
    // response, so two responses come out rather than three.
    auto responses = read_all_responses("* 1 FETCH (UID 7 BODY[] {5}\r\nab\r\nc)\r\nA1 OK done\r\n");
    ASSERT_EQ(responses.size(), 2u);
    ASSERT_TRUE(responses[0]);
    EXPECT_EQ(fetch_item(*responses[0], "BODY[]")->text, "ab\r\nc");
    EXPECT_EQ(responses[1]->keyword, "OK");

    // A literal ending in CR right before the line's LF keeps its CR (it used to be taken for the line end).
    auto cr = read_all_responses("* 1 FETCH (X {2}\r\na\r\n");
    // The literal takes a and CR, and the LF left over ends the line. The list is then still open,
    // so the response counts but fails to parse.
    ASSERT_EQ(cr.size(), 1u);
    EXPECT_FALSE(cr[0]);
    auto kept = read_all_responses("* 1 FETCH (X {2}\r\na\r)\r\n");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fetch_item(*kept[0], "X")->text, "a\r");

    // The announced size is refused before anything is stored.
    auto huge = read_all_responses("* 1 FETCH (BODY[] {67108865}\r\nxyz");
    // The size is 64 MiB plus one byte. The reader stops there, so the bytes that follow give no
    // further response.
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_NE(huge[0].error().find("64 MiB"), std::string::npos) << huge[0].error();

    // There is no line end here: the cap has to act while the line is still growing, not once it
    // is complete.
    std::string long_line = "* OK " + std::string(MAX_LINE_BYTES + 10, 'x');
    auto too_long = read_all_responses(long_line);
    ASSERT_EQ(too_long.size(), 1u);
    EXPECT_NE(too_long[0].error().find("16 MiB"), std::string::npos);

    // A transcript cut short mid-literal ends without a response (the live reader calls that Connection Lost).
    EXPECT_TRUE(read_all_responses("* 1 FETCH (BODY[] {10}\r\nabc").empty());
}

// The line cap bounds the bytes of a response, not what its values cost once parsed: those are counted too, in
// the response's footprint and against their own cap.
TEST(ImapReader, ParsedValuesAreCountedAndCapped)
{
    // An atom takes two bytes on the wire, but a whole Value once parsed, which is the gap that
    // value_bytes has to show.
    std::string atoms = "* 1 FETCH (FLAGS (";
    for (int index = 0; index < 100'000; ++index)
        atoms += "a ";
    atoms += "))";
    auto parsed = read_all_responses(atoms + "\r\n");
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_TRUE(parsed[0]) << parsed[0].error();
    EXPECT_EQ(fetch_item(*parsed[0], "FLAGS")->items.size(), 100'000u);
    EXPECT_GE(parsed[0]->value_bytes, 100'000 * sizeof(Value));
    EXPECT_GE(parsed[0]->footprint(), parsed[0]->wire_bytes + parsed[0]->value_bytes);

    struct Case {
        std::string line;
        bool accepted;
    };
    std::string quoted_text(MAX_LINE_BYTES - 100, 'q');
    Case const cases[] = {
        // Eight million one-letter atoms within the line cap: half a gigabyte once parsed.
        { [] {
             std::string line = "* LIST (";
             line.reserve(MAX_LINE_BYTES);
             // Stopping 40 bytes short leaves room for the closing part, so the line cap is not
             // what refuses this.
             while (line.size() < MAX_LINE_BYTES - 40)
                 line += "a ";
             return line + ") \"/\" INBOX";
         }(),
            false },
        { [] {
             // An empty list is still a value, so two bytes again buy one. A cap that counted text
             // alone would miss it.
             std::string line = "* 1 FETCH (X ";
             while (line.size() < MAX_LINE_BYTES - 40)
                 line += "()";
             return line + ")";
         }(),
            false },
        // One long quoted string is its own bytes once more, within the cap.
        { "* 1 FETCH (BODY[] \"" + quoted_text + "\")", true },
    };
    for (auto const& [line, accepted] : cases) {
        auto responses = read_all_responses(line + "\r\n");
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].has_value(), accepted) << line.substr(0, 40);
        if (!accepted) {
            // A line of 16 MiB holds about eight million two-byte items, so a cost above 4 bytes
            // each is enough to pass 32 MiB.
            EXPECT_EQ(responses[0].error(), "服务器的一条响应解析后超过 32 MiB 上限");
        }
    }
}

TEST(ImapReader, LiteralsReadApartLandInTheirValues)
{
    // A literal larger than the buffer, then a second one on the following line. The large ones are gathered in
    // two stages (first half apart, then the whole string), so every byte is checked in place.
    for (std::size_t size : { std::size_t { 100'000 }, std::size_t { 3 * 1024 * 1024 + 17 } }) {
        std::string body(size, 'b');
        // A marker every 997 bytes, cycling through 23 letters (a at 0, i at 997), makes a shifted
        // or swapped stretch of the body show up in the comparison.
        for (std::size_t i = 0; i < size; i += 997)
            body[i] = static_cast<char>('a' + i % 23);
        auto responses = read_all_responses(
            fmt::format("* 1 FETCH (UID 7 BODY[] {{{}}}\r\n{} X {{3}}\r\nxyz)\r\n", body.size(), body));
        ASSERT_EQ(responses.size(), 1u);
        ASSERT_TRUE(responses[0]) << responses[0].error();
        EXPECT_TRUE(fetch_item(*responses[0], "BODY[]")->text == body) << size;
        EXPECT_EQ(fetch_item(*responses[0], "X")->text, "xyz");
    }

    // A status text keeps a literal in place, as it came; a literal where no value may stand is refused.
    auto status = read_all_responses("* OK [ALERT] {3}\r\nabc more\r\n");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]->text, "[ALERT] {3}\r\nabc more");
    // The line ends in {3}, so the reader joins the next three bytes, but the parser is inside a
    // quoted string there and refuses them.
    auto quoted = read_all_responses("* 1 FETCH (X \"a{3}\r\nabc\")\r\n");
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_FALSE(quoted[0]);
}

TEST(ImapReader, SearchNumbers)
{
    struct Case {
        char const* line;
        std::vector<std::uint32_t> numbers;
        std::size_t values;
    };
    // Bare numbers that fit 32 bits go into numbers and leave data empty. One item that does not
    // fit, such as 4294967296 (one above the largest), empties numbers and puts the whole list
    // into data. In the last row, 1 and the bracketed MODSEQ pair count as two values.
    Case const cases[] = {
        { "* SEARCH", {}, 0 },
        { "* SEARCH 1 2  10 4294967295", { 1, 2, 10, 4294967295u }, 0 },
        { "* search 007 ", { 7 }, 0 },
        // Anything but bare numbers keeps every value for the caller to judge.
        { "* SEARCH 1 4294967296", {}, 2 },
        { "* SEARCH 1 +2", {}, 2 },
        { "* SEARCH 1 -2", {}, 2 },
        { "* SEARCH 1 2x", {}, 2 },
        { "* SEARCH 1 (MODSEQ 5)", {}, 2 },
    };
    for (auto const& entry : cases) {
        auto response = parse_ok(entry.line);
        EXPECT_EQ(response.numbers, entry.numbers) << entry.line;
        EXPECT_EQ(response.data.size(), entry.values) << entry.line;
    }
}

TEST(ImapReader, ServerTranscripts)
{
    // Lines as dovecot, Gmail and Coremail-style servers send them.
    char const* lines[] = {
        "* OK Gimap ready for requests from 203.0.113.5 s3mb12345",
        "* CAPABILITY IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 UIDPLUS COMPRESS=DEFLATE "
        "ENABLE MOVE CONDSTORE ESEARCH UTF8=ACCEPT LIST-EXTENDED LIST-STATUS LITERAL- SPECIAL-USE APPENDLIMIT=35651584",
        "* FLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen $NotPhishing $Phishing)",
        "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Draft \\Deleted \\Seen $NotPhishing $Phishing \\*)] Flags "
        "permitted.",
        "* OK [UIDNEXT 4294967295] Predicted next UID.",
        "* OK [HIGHESTMODSEQ 1234567]",
        "* SEARCH 1 2 3 4 5 10 11",
        "* SEARCH",
        "* 2 FETCH (FLAGS (\\Seen) UID 2 MODSEQ (1234))",
        "* 1 EXPUNGE",
        "* BYE LOGOUT Requested",
        "* ID (\"name\" \"Coremail Imap\" \"vendor\" \"Mailtech\" \"TransID\" \"abc\")",
        "* LIST (\\HasNoChildren) \"/\" \"&XfJT0ZAB-\"",
        "A4 OK [READ-WRITE] SELECT completed (Success)",
        "* 5 FETCH (UID 9 BODY[HEADER.FIELDS (SUBJECT)]<0> \"Subject: x\\r\\n\")",
        "* 5 FETCH (UID 9 RFC822.HEADER NIL)",
    };
    for (auto const* line : lines)
        EXPECT_TRUE(parse_response(line)) << line;
}

TEST(ImapReader, UidSets)
{
    EXPECT_TRUE(uid_set_contains("7", 7));
    EXPECT_FALSE(uid_set_contains("7", 8));
    EXPECT_TRUE(uid_set_contains("1,4:7,9", 5));
    EXPECT_TRUE(uid_set_contains("7:4", 5));
    EXPECT_TRUE(uid_set_contains("9:*", 4000000000u));
    EXPECT_FALSE(uid_set_contains("1,4:7,9", 8));
    // A part that is not a number must not be read as 0 and so match.
    EXPECT_FALSE(uid_set_contains("x,", 0));
}

TEST(ImapSession, QuotingEscapesAndRefusesLineBreaks)
{
    EXPECT_EQ(imap_quote("pa\"ss\\word").value(), "\"pa\\\"ss\\\\word\"");
    // A line break would end the command in the middle of the quoted string, so it is refused
    // rather than escaped.
    EXPECT_EQ(imap_quote("line\nbreak").error(), "Invalid character in input: \n");
    EXPECT_FALSE(imap_quote("cr\r"));
}

TEST(ImapSession, LoginHintTable)
{
    // refused tells a NO or BAD answer from the server apart from a connection that broke; without
    // an answer the failure text is passed on as it is.
    struct Case {
        std::string failure;
        bool refused;
        std::string username;
        std::string key;
    };
    // Specific wording comes before general: "Too many login failures" is about the limit, not a
    // plain rejection. The _gmail and _other endings follow the username's domain, where case and
    // a trailing blank do not count. A refusal with no known wording falls through to
    // hint.rejected.
    Case const cases[] = {
        { "No Response: [ALERT] Application-specific password required", true, "a@gmail.com", "hint.app_password" },
        { "No Response: app-specific password needed", true, "a@corp.test", "hint.app_password" },
        { "No Response: [AUTHENTICATIONFAILED] Invalid credentials (Failure)", true, "a@Gmail.com ",
            "hint.invalid_gmail" },
        { "No Response: [AUTHENTICATIONFAILED] Authentication failed.", true, "a@example.com", "hint.invalid_other" },
        { "No Response: Please log in via your web browser", true, "a@googlemail.com", "hint.web_login_gmail" },
        { "No Response: [WEBALERT] Web login required", true, "a@qq.test", "hint.web_login_other" },
        { "No Response: Too many login failures", true, "a@x.test", "hint.too_many" },
        { "Bad Response: rate limit exceeded", true, "a@x.test", "hint.too_many" },
        { "No Response: LOGIN failed", true, "a@gmail.com", "hint.rejected_gmail" },
        { "No Response: authentication failure", true, "a@x.test", "hint.rejected_other" },
        { "No Response: account locked", true, "a@x.test", "hint.rejected" },
        { "Connection Lost", false, "a@x.test", "hint.server" },
    };
    for (auto const& entry : cases) {
        auto hint = login_failure_hint(entry.failure, entry.refused, entry.username);
        EXPECT_EQ(hint.key, entry.key) << entry.failure;
        if (entry.key == "hint.server") {
            EXPECT_EQ(hint.detail, entry.failure);
        } else if (entry.key == "hint.rejected") {
            EXPECT_TRUE(hint.detail.starts_with("连接与加密都正常"));
        } else {
            EXPECT_TRUE(hint.detail.ends_with("（服务器原文：" + entry.failure + "）")) << hint.detail;
        }
    }
    EXPECT_NE(login_failure_hint("app-specific password", true, "x@y")
                  .detail.find("https://myaccount.google.com/apppasswords"),
        std::string::npos);
}

TEST(ImapSession, LoginFailureParametersAndLoginNameNote)
{
    ImapConnectOptions options;
    options.host = "imap.example.com";
    options.port = 993;
    options.username = "zhangsan";
    auto error
        = Testing::split_ui_error(login_failure(options, "No Response: Authentication failed.", true).to_string());
    EXPECT_EQ(error.code, "mail.login");
    ASSERT_EQ(error.params.size(), 5u);
    EXPECT_EQ(error.params[0], "imap.example.com");
    EXPECT_EQ(error.params[1], "993");
    EXPECT_EQ(error.params[2], "zhangsan");
    // Parameters that are themselves messages are written as @key~argument; the plain ones before
    // it are host, port and username.
    EXPECT_EQ(error.params[3], "@hint.rejected~No Response: Authentication failed.");
    // The login name has no domain, so a note repeats what was sent. With a full address, below,
    // the fifth parameter stays in place but empty.
    EXPECT_EQ(error.params[4], "@note.login_name~zhangsan");
    EXPECT_TRUE(error.text.starts_with("登录失败（imap.example.com:993，账号 zhangsan）：连接与加密都正常"));
    EXPECT_NE(error.text.find("这一次发给服务器的登录名是「zhangsan」"), std::string::npos);

    options.username = "zhangsan@example.com";
    error = Testing::split_ui_error(login_failure(options, "Connection Lost", false).to_string());
    EXPECT_EQ(error.params[3], "@hint.server~Connection Lost");
    EXPECT_EQ(error.params[4], "");
    EXPECT_EQ(error.text.find("另外"), std::string::npos);
}

TEST(ImapSession, GmailAddresses)
{
    EXPECT_TRUE(is_gmail_address("someone@gmail.com"));
    // The part after the last @ has to equal the domain: two @ signs do no harm, a longer host
    // name does not count, and neither does a bare domain.
    EXPECT_TRUE(is_gmail_address("a@b@GoogleMail.COM "));
    EXPECT_FALSE(is_gmail_address("someone@gmail.com.evil.test"));
    EXPECT_FALSE(is_gmail_address("gmail.com"));
}

TEST(ImapSession, HeaderFromFetchFallsBackThroughDates)
{
    auto fetch = [](std::string header, std::string extra) {
        auto raw = "* 1 FETCH (UID 5 FLAGS (\\Flagged) RFC822.SIZE 321 " + extra + " BODY[HEADER.FIELDS (DATE)] {"
            + std::to_string(header.size()) + "}\r\n" + header + ")";
        return parse_response(raw).value();
    };
    // The Date header cannot be read, so the time comes from INTERNALDATE; the last argument, 1,
    // would be used if that were missing too.
    auto internal = header_from_fetch(fetch("Date: not a date\r\nContent-Type: Multipart/Mixed; boundary=x\r\n\r\n",
                                          "INTERNALDATE \"07-Jul-2024 10:00:00 +0200\""),
        77, 1);
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->occurred_at, 1720339200000); // 08:00 UTC
    // The UID passed in is kept, even though the response itself says 5.
    EXPECT_EQ(internal->uid, 77);
    EXPECT_EQ(internal->size, 321);
    EXPECT_TRUE(internal->flagged);
    EXPECT_FALSE(internal->seen);
    EXPECT_TRUE(internal->has_attachment);
    EXPECT_EQ(internal->subject, "(无主题)");

    // Neither date is present, so the last argument becomes the time. A multipart/alternative body
    // holds versions of one text, so it does not count as an attachment, unlike Multipart/Mixed
    // above.
    auto undated = header_from_fetch(fetch("Content-Type: multipart/alternative\r\n\r\n", "X 1"), 5, 1234);
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->occurred_at, 1234);
    EXPECT_FALSE(undated->has_attachment);

    // Flags alone, with no header section, give no result instead of a header with blank fields.
    auto no_header = parse_response("* 1 FETCH (UID 5 FLAGS ())").value();
    EXPECT_FALSE(header_from_fetch(no_header, 5, 1));
}
