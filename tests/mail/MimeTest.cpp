/*
 * Checks how raw message bytes become headers, readable text and an HTML part. The first tests
 * take one step at a time: headers, encoded words, parameters, transfer and charset decoding, and
 * part splitting. Later ones run whole messages through mime_text_body and mime_html_part, where
 * all these steps meet. Tables of input and expected output carry most cases, and a failure prints
 * the input, the label or the case name. The last tests go past the bounds on depth, part count
 * and part size, where the answer is cut or empty and a flag in MimeLimitsHit is raised, and then
 * try long malformed headers.
 */
#include "mail/Mime.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

// Builds a message from lines joined with CR LF.
std::string crlf(std::initializer_list<std::string_view> lines)
{
    std::string out;
    for (auto line : lines) {
        out += line;
        // The last line is ended too, so a text built here and used as one line of another gains a
        // second CR LF.
        out += "\r\n";
    }
    return out;
}

} // namespace

TEST(Mime, SplitHeadersAtTheFirstBlankLine)
{
    struct Case {
        std::string entity;
        std::string subject;
        std::string body;
    };
    // The body must come back byte for byte after the separator. With no blank line, as in the
    // last row, everything is header and the body is empty.
    Case const cases[] = {
        // CR LF CR LF wins even when an LF LF comes first in the body.
        { "Subject: a\r\n\r\nbody\n\nmore", "a", "body\n\nmore" },
        { "Subject: a\r\nX: 1\r\n\r\nx\n\ny\r\n\r\nz", "a", "x\n\ny\r\n\r\nz" },
        { "Subject: a\n\nbody\n\nmore", "a", "body\n\nmore" },
        { "Subject: a\r\nX: 1", "a", "" },
    };
    for (auto const& c : cases) {
        auto entity = mime_split_headers(c.entity);
        EXPECT_EQ(mime_header_get(entity.headers, "subject"), c.subject) << c.entity;
        EXPECT_EQ(entity.body, c.body) << c.entity;
    }
}

TEST(Mime, HeaderLinesUnfoldAndKeepOrder)
{
    // Eight lines give five fields: the two continuations join the first Subject, and the line
    // without a colon is dropped.
    auto headers = mime_parse_header_lines("Subject: first\r\n"
                                           "  part\r\n"
                                           "\tthird   \r\n"
                                           "no colon here\r\n"
                                           "SUBJECT : second\n"
                                           "X-Cr: a\rb\r\n"
                                           "X-Bad: \xFF\r\n"
                                           "To:\r\n");
    // An assertion, since the checks below index into the list.
    ASSERT_EQ(headers.size(), 5u);
    EXPECT_EQ(headers[0].name, "subject");
    // Each fold, with its line end and leading blanks, becomes one space, and the blanks after
    // `third` are trimmed.
    EXPECT_EQ(headers[0].value, "first part third");
    EXPECT_EQ(headers[1].name, "subject");
    EXPECT_EQ(headers[1].value, "second");
    // With a repeated name the lookup returns the first field; the second stays reachable through
    // the list.
    EXPECT_EQ(mime_header_get(headers, "subject"), "first part third");
    EXPECT_EQ(mime_header_get(headers, "x-cr"), "a\rb"); // a lone CR does not end a line
    // A byte that is not valid UTF-8 reads as U+FFFD, so the value handed out is valid text.
    EXPECT_EQ(mime_header_get(headers, "x-bad"), "\uFFFD");
    // A header that is present but empty gives an empty string, and the missing one below gives no
    // value, so a caller can tell them apart.
    EXPECT_EQ(mime_header_get(headers, "to"), "");
    EXPECT_EQ(mime_header_get(headers, "cc"), std::nullopt);

    // A continuation with nothing before it is an ordinary line.
    auto leading = mime_parse_header_lines(" X-A: 1\r\n");
    ASSERT_EQ(leading.size(), 1u);
    EXPECT_EQ(leading[0].name, "x-a");
}

TEST(Mime, EncodedWords)
{
    struct Case {
        std::string value;
        std::string decoded;
    };
    // In the gb2312 row the Base64 text gives the bytes D6 D0 CE C4, which that charset reads as
    // 中文. Base64 fails as a whole: `5Lit5pa` has seven characters and `5Lit5paH5` nine, neither a
    // multiple of four, so the word stays as written with its delimiters. A bad Q escape spoils
    // only itself, so `a=ZZ=` is still unwrapped. The blank after a decoded word also goes when
    // the next text merely begins like a word, as in `1=?broken`.
    Case const cases[] = {
        { "=?UTF-8?B?5Lit5paH?=", "中文" },
        { "=?utf-8?b?5Lit5paH?=", "中文" },
        { "=?gb2312?B?1tDOxA==?=", "中文" },
        { "=?GBK?Q?=C4=E3=BA=C3?=", "你好" },
        { "=?big5?B?pKSk5Q==?=", "中文" },
        { "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語" },
        { "=?utf-16?B?//4tTodl?=", "中文" }, // the byte-order mark picks the byte order
        { "=?iso-8859-1?Q?caf=E9_cr=E8me?=", "café crème" },
        // Folded words join without the fold's blank; a plain word keeps its blank.
        { "=?utf-8?q?a?= =?utf-8?q?b?=", "ab" },
        { "=?utf-8?q?a?= \t =?utf-8?q?b?=", "ab" },
        { "=?utf-8?q?Hi?= there", "Hi there" },
        { "Re: =?utf-8?q?Hi?=  there", "Re: Hi  there" },
        // A blank that the sender encoded inside a word is text, not folding white space.
        { "=?utf-8?q?Hello_?= =?utf-8?q?World?=", "Hello World" },
        { "=?utf-8?B?SGVs bG8=?=", "Hello" },
        // Unknown labels read as UTF-8; anything malformed stays literal.
        { "=?x-unknown?Q?caf=C3=A9?=", "café" },
        { "=?utf-7?Q?+ZeVnLIqe-?= =?UTF-7?B?RnIrQVBZLXNjaGU=?=", "日本語Frösche" },
        { "=?utf-8?X?abc?=", "=?utf-8?X?abc?=" },
        { "=?utf-8?B?5Lit5paH5?=", "=?utf-8?B?5Lit5paH5?=" },
        { "=?utf-8?B?5Lit5pa?=", "=?utf-8?B?5Lit5pa?=" },
        { "=?utf-8?q?open", "=?utf-8?q?open" },
        { "=?utf-8", "=?utf-8" },
        { "a =?broken =?utf-8?q?b?=", "a =?broken b" },
        { "=?utf-8?q?a=ZZ=?=", "a=ZZ=" },
        { "=?utf-8?q?1?= =?broken", "1=?broken" },
        { "plain text", "plain text" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_decode_encoded_words(c.value), c.decoded) << c.value;
}

TEST(Mime, EightBitBytesInEncodedWords)
{
    // Senders put raw bytes of the word's own charset inside Q words; outside words, bytes are read as UTF-8.
    struct Case {
        std::string value;
        std::string decoded;
    };
    // In the fourth row the bytes E4 B8 and AD would form 中 if put together, but a word stands
    // between them. Each side is decoded alone and gives its own U+FFFD. In the B row the byte A0
    // does not count as white space, so the whole word stays literal and only that byte is
    // replaced.
    Case const cases[] = {
        { "=?ISO-8859-1?Q?Fr\xF6sche?=", "Frösche" }, { "=?gbk?q?\xD6\xD0=CE=C4?=", "中文" },
        { "=?iso-8859-1?q?caf\xE9?= \xFF ok", "café \uFFFD ok" },
        { "\xE4\xB8=?utf-8?q?=E4=B8=AD?=\xAD", "\uFFFD中\uFFFD" },
        { "=?utf-8?B?5Lit\xA0"
          "5paH?=",
            "=?utf-8?B?5Lit\uFFFD"
            "5paH?=" }, // only white space may stand in B text
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_decode_encoded_words(c.value), c.decoded) << c.value;

    auto headers
        = mime_parse_header_lines("Subject: =?ISO-8859-1?Q?Fr\xF6sche?=\r\n =?ISO-8859-1?Q?_und_Kr\xF6ten?=\r\n");
    // Reading the header as plain text replaces the F6 bytes and so loses them. mime_decode_words
    // therefore has to start from the raw bytes, which is what lets the next check get its ö back.
    EXPECT_EQ(mime_header_get(headers, "subject"), "=?ISO-8859-1?Q?Fr\uFFFDsche?= =?ISO-8859-1?Q?_und_Kr\uFFFDten?=");
    EXPECT_EQ(mime_decode_words(headers, "subject"), "Frösche und Kröten");
}

TEST(Mime, EncodedWordSplitAcrossLines)
{
    // `5Lit` is 中 and `5paH` is 文. The fold between the two words disappears, while the fold
    // before the plain `end` leaves one space.
    auto headers = mime_parse_header_lines("Subject: =?UTF-8?B?5Lit?=\r\n =?UTF-8?B?5paH?=\r\n\tend\r\n");
    EXPECT_EQ(mime_decode_words(headers, "subject"), "中文 end");
    // A missing header gives no value here as well, not an empty string.
    EXPECT_EQ(mime_decode_words(headers, "from"), std::nullopt);
}

TEST(Mime, ContentTypeParameters)
{
    struct Case {
        std::string value;
        std::string media_type;
        // Optional because `boundary=` gives an empty string while a missing parameter gives no
        // value. The charset needs no such difference: without one it is utf-8.
        std::optional<std::string> boundary;
        std::string charset;
    };
    // A parameter name must match in full, so `xcharset=gbk` does not hide the `charset=big5`
    // after it. Of two equal names the first wins, and a bare `charset` without a value counts as
    // missing.
    Case const cases[] = {
        { "text/plain", "text/plain", std::nullopt, "utf-8" },
        { " Text/HTML ; charset=\"GB2312\"", "text/html", std::nullopt, "GB2312" },
        { "multipart/mixed; boundary=\"=_Part_1\"; charset=utf-8", "multipart/mixed", "=_Part_1", "utf-8" },
        { "multipart/alternative;\tboundary=abc ;", "multipart/alternative", "abc", "utf-8" },
        // Parameter names compare without regard to case, as RFC 2045 has it; values keep theirs.
        { "multipart/mixed; Boundary=XyZ", "multipart/mixed", "XyZ", "utf-8" },
        { "text/plain; CHARSET=Big5", "text/plain", std::nullopt, "Big5" },
        { "text/plain; xcharset=gbk; charset=big5", "text/plain", std::nullopt, "big5" },
        { "text/plain; charset = gbk", "text/plain", std::nullopt, "gbk" },
        { "multipart/mixed;\r\n boundary = \"nextPart\"", "multipart/mixed", "nextPart", "utf-8" },
        { "text/plain; charset", "text/plain", std::nullopt, "utf-8" },
        { "text/plain; charset=gbk; charset=big5", "text/plain", std::nullopt, "gbk" },
        { "multipart/mixed; boundary=", "multipart/mixed", "", "utf-8" },
        { "", "", std::nullopt, "utf-8" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mime_content_type(c.value), c.media_type) << c.value;
        EXPECT_EQ(mime_boundary(c.value), c.boundary) << c.value;
        EXPECT_EQ(mime_charset(c.value), c.charset) << c.value;
    }
    // The lookup works on other structured headers too. It passes over the leading `attachment`
    // and ignores the case of the name.
    EXPECT_EQ(mime_parameter("attachment; FileName=\"a.txt\"", "filename"), "a.txt");
    EXPECT_EQ(mime_parameter("attachment; name=a; filename=b", "name"), "a");
}

TEST(Mime, TransferDecoding)
{
    struct Case {
        std::string body;
        std::string encoding;
        std::string decoded;
    };
    // `SGk=` is Hi: `k` stands for 100100, whose last two bits are unused and zero. In `SGl=` the
    // `l` is 100101, which leaves a stray bit, so the body comes back undecoded. Base64 is all or
    // nothing, whereas quoted-printable keeps a bad escape such as `=ZZ` and goes on. An
    // underscore stays an underscore here, unlike in a Q word, and `=` before a lone CR is no soft
    // break. Other encodings return the body unchanged.
    Case const cases[] = {
        { "5Lit\r\n5paH\r\n", "base64", "中文" },
        { " 5Lit 5paH\t", " BASE64 ", "中文" },
        { "SGk", "base64", "SGk" }, // a missing pad leaves the text undecoded
        { "SGl=", "base64", "SGl=" }, // stray bits after the last character
        { "SGk=\r\nSGk=", "base64", "SGk=\r\nSGk=" },
        { "SGk=\xE3\x80\x80", "base64", "Hi" }, // an ideographic space is white space too
        { "SGk=\xFF", "base64", "SGk=\xFF" },
        { "a=3Db", "quoted-printable", "a=b" },
        { "caf=c3=a9", "Quoted-Printable", "café" },
        { "soft=\r\nbreak=\nhere", "quoted-printable", "softbreakhere" },
        { "x=ZZ y", "quoted-printable", "x=ZZ y" },
        { "ends in a soft break=", "quoted-printable", "ends in a soft break" }, // its line end was trimmed
        { "=", "quoted-printable", "" },
        { "a_b  \r\nc=\r", "quoted-printable", "a_b  \r\nc=\r" },
        { "=3", "quoted-printable", "=3" },
        { "=E4=B8=AD", "8bit", "=E4=B8=AD" },
        { "5Lit", "x-uuencode", "5Lit" },
        { "", "base64", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_decode_transfer(c.body, c.encoding), c.decoded) << c.body << " / " << c.encoding;
}

TEST(Mime, CharsetDecoding)
{
    struct Case {
        std::string bytes;
        std::string label;
        std::string text;
    };
    // `+ZeV` carries 18 bits: 16 make U+65E5, which is 日, and the run then breaks off, which adds
    // one U+FFFD. `+2D3` makes D83D, half of a surrogate pair, so it gives one U+FFFD for the half
    // and one for the break. Labels may have blanks and quotes around them, and an unknown or
    // empty label reads as UTF-8. For iso-2022-kr the web's encoding table has only a replacement
    // decoder, so `abc` becomes a single U+FFFD.
    Case const cases[] = {
        { "\xD6\xD0\xCE\xC4", "gb2312", "中文" },
        { "\xD6\xD0\xCE\xC4", " \"GBK\" ", "中文" },
        { "\x81\x30\x81\x30", "gb18030", "\u0080" },
        { "\xA4\xA4\xA4\xE5", "Big5", "中文" },
        { "\x1B$BF|K\\8l\x1B(B", "iso-2022-jp", "日本語" },
        { std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "utf-16", "中文" },
        { std::string("\xFE\xFF\x4E\x2D\x65\x87", 6), "utf-16", "中文" },
        { std::string("\xFE\xFF\x4E\x2D", 4), "gbk", "中" }, // a byte-order mark overrides the label
        { "\xEF\xBB\xBF\xE4\xB8\xAD", "iso-8859-1", "中" },
        { "caf\xE9", "ISO-8859-1", "café" },
        { "\xE4\xB8\xAD\xFF", "x-no-such-charset", "中\uFFFD" },
        { "\xE4\xB8\xAD", "", "中" },
        { "abc", "iso-2022-kr", "\uFFFD" },
        // The web's table has no UTF-7, but mail still carries it.
        { "Hi Mom -+Jjo--!", "UTF-7", "Hi Mom -☺-!" },
        { "A+ImIDkQ.", "unicode-1-1-utf-7", "A≢Α." },
        { "1 +- 1", "\"utf-7\"", "1 + 1" },
        // Cut off inside a shifted run, a lone surrogate, an 8-bit byte; a byte-order mark still overrides.
        { "a+ZeV", "utf-7", "a日\uFFFD" },
        { "a+2D3", "utf-7", "a\uFFFD\uFFFD" },
        { "caf\xE9", "utf-7", "caf\uFFFD" },
        { "\xEF\xBB\xBF+AGE-", "utf-7", "+AGE-" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mime_decode_charset(c.bytes, c.label), c.text) << c.label;
}

TEST(Mime, SplitParts)
{
    struct Case {
        std::string body;
        std::vector<std::string> parts;
    };
    // Line ends next to a delimiter do not belong to the part, so `A` comes back bare. Nothing but
    // line ends between two delimiters is still one empty part, but nothing but a line end after
    // the last delimiter is no part at all. Text before the first delimiter and after the closing
    // one is dropped.
    Case const cases[] = {
        { "pre\r\n--b\r\nA\r\n--b\r\nB\r\n--b--\r\nepilogue", { "A", "B" } },
        { "--b\nA\n--b--", { "A" } },
        // A truncated message: the part after a delimiter that is not the closing one runs to the end.
        { "--b\r\nonly one delimiter", { "only one delimiter" } },
        { "--b\r\nA\r\n--b\r\nB, cut off\r\n", { "A", "B, cut off" } },
        { "--b\r\nA\r\n--b\r\n", { "A" } },
        { "--b--\r\nepilogue", {} },
        { "no delimiter", {} },
        { "x--bA--bB--b", { "A", "B" } }, // delimiters need not start a line
        { "--b\r\n\r\n\r\n--b", { "" } },
    };
    for (auto const& c : cases) {
        auto parts = mime_split_parts(c.body, "b");
        // The splitter returns views, so they are copied into strings to compare with the table.
        std::vector<std::string> got(parts.begin(), parts.end());
        EXPECT_EQ(got, c.parts) << c.body;
    }

    bool cut = false;
    // The delimiter is `--b`, so the body holds the parts 1, 2, 3 and 4. The limit of 2 keeps the
    // first two and reports that some were left out.
    auto parts = mime_split_parts("--b1--b2--b3--b4", "b", 2, &cut);
    EXPECT_EQ(parts, (std::vector<std::string_view> { "1", "2" }));
    EXPECT_TRUE(cut);
    // Cleared so that the flag from the call above cannot be taken for this one's.
    cut = false;
    // Reaching the limit exactly is not a cut: after part 2 there is only a bare delimiter, so
    // nothing was lost.
    EXPECT_EQ(mime_split_parts("--b1--b2--b", "b", 2, &cut).size(), 2u);
    EXPECT_FALSE(cut);

    // A boundary longer than any real one still splits in linear time.
    std::string long_boundary(5000, '-');
    // The boundary consists of dashes like the `--` before it, so the opening delimiter is a run
    // of 5002 equal characters and the last run has 5004. A search that starts over at each
    // position would compare almost the whole run every time.
    std::string body = "--" + long_boundary + "\r\nX\r\n--" + long_boundary + "--";
    EXPECT_EQ(mime_split_parts(body, long_boundary), (std::vector<std::string_view> { "X" }));
}

namespace {

// The parts are found only if the enclosing Content-Type names the boundary `alt`; the case
// without a boundary yields neither text nor HTML from this same body.
std::string const alternative_body = crlf({
    "--alt",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "plain text",
    "--alt",
    "Content-Type: text/html; charset=utf-8",
    "",
    "<p>html <b>text</b></p>",
    "--alt--",
});

// Text in `extra_headers` must end with its own CR LF, because it is placed directly before the
// Content-Type line. `body` is added as it stands, with no line end after it.
std::string message(std::string_view content_type, std::string_view body, std::string_view extra_headers = "")
{
    std::string out = "From: a@example.com\r\nSubject: test\r\n";
    out += extra_headers;
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n\r\n";
    out += body;
    return out;
}

} // namespace

TEST(Mime, ReadableTextAndHtmlPart)
{
    struct Case {
        char const* name;
        std::string entity;
        std::string text;
        // No value means that no HTML part was found. The text has no such state and is empty when
        // there is nothing to read.
        std::optional<std::string> html;
    };
    // Text and HTML are chosen separately. Plain text wins wherever it stands, and HTML is
    // converted to text only when no plain part has more than blanks. Attachments are skipped.
    // Text from a nested multipart ranks as plain, so `inner` beats the earlier HTML, while the
    // HTML answer is still the first HTML part. In the encoded leaves the soft break after
    // `=A4=A4` joins the bytes A4 A4 A4 E5, which Big5 reads as 中文. A bare `hello` has no blank
    // line, so it is all header and gives no text.
    Case const cases[] = {
        { "plain only", "Subject: x\r\n\r\nhello\r\n", "hello\r\n", std::nullopt },
        { "no header block at all", "hello", "", std::nullopt },
        { "html only", message("text/html", "<p>a</p><p>b</p>"), "a\n\nb", "<p>a</p><p>b</p>" },
        { "alternative", message("multipart/alternative; boundary=alt", alternative_body), "plain text",
            "<p>html <b>text</b></p>" },
        { "blank plain part",
            message("multipart/alternative; boundary=alt",
                crlf({ "--alt", "Content-Type: text/plain", "", " \t ", "--alt", "Content-Type: text/html", "",
                    "<div>only &amp; html</div>", "--alt--" })),
            "only & html", "<div>only &amp; html</div>" },
        { "attachment first",
            message("multipart/mixed; boundary=mix",
                crlf({ "--mix", "Content-Type: text/plain; name=a.txt",
                    "Content-Disposition: attachment; filename=a.txt", "", "attached", "--mix",
                    "Content-Type: text/html", "", "<p>body</p>", "--mix--" })),
            "body", "<p>body</p>" },
        { "alternative inside mixed",
            message("multipart/mixed; boundary=mix",
                crlf({ "--mix", "Content-Type: multipart/alternative; boundary=alt", "", alternative_body, "--mix",
                    "Content-Type: application/pdf", "Content-Disposition:  ATTACHMENT",
                    "Content-Transfer-Encoding: base64", "", "JVBERi0=", "--mix--" })),
            "plain text", "<p>html <b>text</b></p>" },
        { "nested multipart counts as plain text",
            message("multipart/mixed; boundary=mix",
                crlf({ "--mix", "Content-Type: text/html", "", "<p>first html</p>", "--mix",
                    "Content-Type: multipart/related; boundary=rel", "", "--rel", "Content-Type: text/html", "",
                    "<p>inner</p>", "--rel--", "--mix--" })),
            "inner", "<p>first html</p>" },
        { "missing boundary", message("multipart/mixed", alternative_body), "", std::nullopt },
        { "capitalised boundary parameter", message("multipart/alternative; BOUNDARY=\"alt\"", alternative_body),
            "plain text", "<p>html <b>text</b></p>" },
        { "part without headers",
            message("multipart/mixed; boundary=mix", crlf({ "--mix", "", "bare body", "--mix--" })), "bare body",
            std::nullopt },
        { "part without headers, LF only", message("multipart/mixed; boundary=mix", "--mix\n\nbare\n--mix--\n"), "bare",
            std::nullopt },
        { "encoded leaves",
            message("multipart/alternative; boundary=alt",
                crlf({ "--alt", "Content-Type: text/plain; charset=gbk", "Content-Transfer-Encoding: base64", "",
                    "xOO6w6OsysC95w==", "--alt", "Content-Type: text/html; Charset=big5",
                    "Content-Transfer-Encoding: quoted-printable", "", "<p>=A4=A4=", "=A4=E5</p>", "--alt--" })),
            "你好，世界", "<p>中文</p>" },
        { "iso-2022-jp body",
            message("text/plain; charset=ISO-2022-JP", "\x1B$BF|K\\8l\x1B(B", "Content-Transfer-Encoding: 7bit\r\n"),
            "日本語", std::nullopt },
        { "utf-16 body with byte-order mark",
            message("text/plain; charset=utf-16", "//4tTodl", "Content-Transfer-Encoding: base64\r\n"), "中文",
            std::nullopt },
        { "text/html prefix type is not converted",
            message(
                "multipart/mixed; boundary=m", crlf({ "--m", "Content-Type: text/htmlx", "", "<b>x</b>", "--m--" })),
            "<b>x</b>", std::nullopt },
        { "no text at all",
            message("multipart/mixed; boundary=m", crlf({ "--m", "Content-Type: image/png", "", "....", "--m--" })), "",
            std::nullopt },
        { "html without text", message("text/html", "  <br> "), "", "  <br> " },
        // A Content-Type that does not parse reads as text/plain.
        { "unparseable type", message("<html>", "<b>as written</b>"), "<b>as written</b>", std::nullopt },
        { "type without subtype", message("text; charset=gbk", "plain"), "plain", std::nullopt },
        { "empty type", message("", "plain"), "plain", std::nullopt },
        { "unparseable part type",
            message("multipart/alternative; boundary=m",
                crlf({ "--m", "Content-Type: text/html", "", "<p>html</p>", "--m", "Content-Type: plain", "",
                    "plain wins", "--m--" })),
            "plain wins", "<p>html</p>" },
        { "quoted-printable part ending in a soft break",
            message("multipart/mixed; boundary=m",
                crlf({ "--m", "Content-Transfer-Encoding: quoted-printable", "", "caf=C3=A9 au =", "lait=", "--m--" })),
            "café au lait", std::nullopt },
        { "truncated before the closing delimiter",
            message("multipart/alternative; boundary = nextPart",
                crlf({ "--nextPart", "Content-Type: text/html", "", "<p>the whole", "text</p>" })),
            "the whole text", "<p>the whole\r\ntext</p>" },
        // Only text is readable: a message that is a single image or signed blob shows nothing.
        { "image message", message("image/gif", "R0lGODlhAQABAAAAACw=", "Content-Transfer-Encoding: base64\r\n"), "",
            std::nullopt },
        { "gzip message", message("application/gzip", "\x1F\x8B\x08\x00\xFF\xFE"), "", std::nullopt },
        { "other text type", message("text/enriched", "<bold>hi</bold>"), "<bold>hi</bold>", std::nullopt },
        { "html in gbk", message("text/html; charset=gbk", "<p>\xD6\xD0</p>"), "中", "<p>中</p>" },
        { "utf-7 body", message("text/plain; charset=utf-7", "Fr+APY-sche"), "Frösche", std::nullopt },
    };
    for (auto const& c : cases) {
        // Both calls share one set of flags, made anew for each row, so a flag raised by either of
        // them fails that row.
        MimeLimitsHit limits;
        EXPECT_EQ(mime_text_body(c.entity, &limits), c.text) << c.name;
        EXPECT_EQ(mime_html_part(c.entity, &limits), c.html) << c.name;
        EXPECT_FALSE(limits.any()) << c.name;
    }
}

TEST(Mime, LeafText)
{
    // The entity names no type of its own; the media type and charset come from the second
    // argument and the transfer encoding from the entity's headers.
    EXPECT_EQ(mime_leaf_text("Content-Transfer-Encoding: base64\r\n\r\n1tDOxA==", "text/html; charset=gbk"), "中文");
    // A leaf with only blanks gives no value, so it can be told from one with text.
    EXPECT_EQ(mime_leaf_text("X: y\r\n\r\n \r\n", "text/plain"), std::nullopt);
}

TEST(Mime, DeepNestingStopsAtTheDepthBound)
{
    // Each level opens a multipart whose only part is the next level; the text sits at the bottom.
    auto nested = [](std::size_t levels) {
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < levels; ++i) {
            // Delimiters are matched anywhere in the body, so without the closing `=` the boundary
            // of level 1 would also match at level 10.
            auto boundary = "=" + std::to_string(i) + "="; // no boundary is a prefix of another
            open += "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n";
            // Put in front of what is there, so that the innermost level is closed first.
            close = "\r\n--" + boundary + "--" + close;
        }
        return open + "Content-Type: text/html\r\n\r\n<p>deep</p>" + close;
    };

    MimeLimitsHit shallow;
    // Exactly MIME_MAX_DEPTH multiparts are still opened; one more, as below, hides the text and
    // raises the depth flag.
    EXPECT_EQ(mime_text_body(nested(MIME_MAX_DEPTH), &shallow), "deep");
    EXPECT_EQ(mime_html_part(nested(MIME_MAX_DEPTH), &shallow), "<p>deep</p>");
    EXPECT_FALSE(shallow.any());

    MimeLimitsHit deep;
    EXPECT_EQ(mime_text_body(nested(MIME_MAX_DEPTH + 1), &deep), "");
    EXPECT_TRUE(deep.depth);
    // Cleared so that the HTML walk has to raise the flag by itself.
    deep = {};
    EXPECT_EQ(mime_html_part(nested(MIME_MAX_DEPTH + 1), &deep), std::nullopt);
    EXPECT_TRUE(deep.depth);

    // Far beyond the bound the decoder neither recurses nor fails.
    EXPECT_EQ(mime_text_body(nested(20000)), "");
}

TEST(Mime, PartCountBound)
{
    std::string body;
    // Images give no text, so the decoder has to pass each of them, and there are ten more than
    // the bound allows.
    for (std::size_t i = 0; i < MIME_MAX_PARTS + 10; ++i)
        body += "--m\r\nContent-Type: image/png\r\n\r\nx\r\n";
    // The only text is part number MIME_MAX_PARTS + 11, beyond the bound, so the answer is empty
    // and the parts flag says why.
    body += "--m\r\nContent-Type: text/plain\r\n\r\nlate text\r\n--m--\r\n";
    MimeLimitsHit limits;
    EXPECT_EQ(mime_text_body(message("multipart/mixed; boundary=m", body), &limits), "");
    EXPECT_TRUE(limits.parts);
    EXPECT_FALSE(limits.depth);

    // A text part within the bound is still found.
    limits = {};
    // Placed before the images, this part has no headers and reads as plain text.
    auto early = "--m\r\n\r\nearly text\r\n" + body;
    EXPECT_EQ(mime_text_body(message("multipart/mixed; boundary=m", early), &limits), "early text");
}

TEST(Mime, PartSizeBound)
{
    std::string big(MIME_MAX_PART_BYTES + 1000, 'a');
    MimeLimitsHit limits;
    auto text = mime_text_body(message("text/plain", big), &limits);
    // A part over the bound is cut, not dropped. The input is plain ASCII, so its length in bytes
    // is the same before and after charset decoding.
    EXPECT_EQ(text.size(), MIME_MAX_PART_BYTES);
    EXPECT_TRUE(limits.part_size);

    limits = {};
    EXPECT_EQ(mime_text_body(message("text/plain", "small"), &limits), "small");
    EXPECT_FALSE(limits.part_size);
}

TEST(Mime, HostileHeadersStayLinear)
{
    // Thousands of would-be words sharing one distant closer, and openers with no closer at all.
    std::string shared_closer;
    for (int i = 0; i < 50000; ++i)
        shared_closer += "=?a?B?";
    // This closes the last opener only. The expected value is therefore 8 bytes shorter than the
    // input: six for that `=?a?B?` and two for `?=`. The other 49999 openers stay as they are.
    shared_closer += "?=";
    // Only the last opener forms a word (an empty one).
    EXPECT_EQ(mime_decode_encoded_words(shared_closer), shared_closer.substr(0, shared_closer.size() - 8));

    // Looking for a closer from each opener to the end of the value would go over these 550000
    // bytes up to 50000 times.
    std::string no_closer;
    for (int i = 0; i < 50000; ++i)
        no_closer += "=?utf-8?q?x";
    // No word is ever completed, so the value comes back unchanged.
    EXPECT_EQ(mime_decode_encoded_words(no_closer), no_closer);
}
