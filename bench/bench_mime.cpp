// Decoding throughput of raw messages: 10,000 messages of mixed shapes (plain, HTML, alternative, alternative
// inside mixed with an attachment, GBK and Big5 in base64 and quoted-printable, ISO-2022-JP), each read for its
// subject, sender, readable text and HTML part as the mail store does.
#include "common/Crypto.h"
#include "common/TextShape.h"
#include "mail/Mime.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

using namespace Quill;

namespace {

// Gives 6 to 25 lines depending on n: n = 0 makes 6, n = 19 makes 25 and n = 20 starts over at 6.
// The text is fixed by n, so each run decodes the same bytes.
std::string paragraph(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < 6 + n % 20; ++i)
        text += "Line " + std::to_string(i) + " of message " + std::to_string(n)
            + ": the quarterly report is attached.\r\n";
    return text;
}

std::string html_of(std::string const& text)
{
    return "<html><head><style>p{margin:0}</style></head><body><div><p>" + text
        + "</p><table><tr><td>a&amp;b</td><td>&hellip;</td></tr></table></div></body></html>";
}

// Ends with the blank line that closes the header block, so callers append the body directly. Any
// extra text must be whole header lines ending in CRLF, because Content-Type follows it at once.
std::string headers(std::size_t n, std::string_view content_type, std::string_view extra = "")
{
    std::string out = "Return-Path: <sender@example.com>\r\n"
                      "Received: from mx.example.com by mail.example.org with ESMTPS id abc123\r\n"
                      "\tfor <reader@example.org>; Mon, 1 Jul 2024 10:00:00 +0800\r\n"
                      "From: =?UTF-8?B?5byg5LiJ?= <sender@example.com>\r\n"
                      "To: reader@example.org\r\n";
    // Two neighbouring encoded words in different charsets, then plain text. The space between the
    // encoded words is not part of the decoded subject, while the one before "#" is.
    out += "Subject: =?UTF-8?B?5pyI5bqm5oql5ZGK?= =?gb2312?B?1tDOxA==?= #" + std::to_string(n) + "\r\n";
    out += "Message-ID: <" + std::to_string(n) + "@example.com>\r\nMIME-Version: 1.0\r\n";
    out += extra;
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n\r\n";
    return out;
}

// Builds a plain and an HTML part from the same paragraph. The boundary must equal the one the
// caller declares in its Content-Type.
std::string alternative(std::size_t n, std::string_view boundary)
{
    auto text = paragraph(n);
    std::string out;
    out += "--" + std::string(boundary) + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    // The paragraph contains no "=", so it is valid quoted-printable as it stands. The tail adds
    // escaped bytes and a soft line break, which decodes to "softbreak".
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + text + "=E4=B8=AD=E6=96=87 soft=\r\nbreak\r\n";
    out += "--" + std::string(boundary) + "\r\nContent-Type: text/html; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    auto encoded = base64_encode(html_of(text));
    // MIME limits encoded lines to 76 characters; substr shortens the last piece by itself.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    out += "--" + std::string(boundary) + "--\r\n";
    return out;
}

std::string make_message(std::size_t n)
{
    // Over 10,000 messages, shapes 0 to 3 occur 1,667 times each and the other two 1,666 times.
    switch (n % 6) {
    case 0:
        return headers(n, "text/plain; charset=utf-8") + paragraph(n);
    case 1:
        return headers(n, "text/html; charset=utf-8") + html_of(paragraph(n));
    case 2:
        return headers(n, "multipart/alternative; boundary=\"alt\"") + alternative(n, "alt");
    case 3: {
        // The line before the first "--mix" is a preamble, not part of the message's content. The
        // inner alternative closes with its own "--alt--" before the next "--mix". Its boundary is
        // unquoted here and quoted in case 2, so both spellings are covered.
        std::string body = "This is a multi-part message in MIME format.\r\n--mix\r\n"
                           "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
            + alternative(n, "alt")
            + "--mix\r\nContent-Type: application/pdf; name=report.pdf\r\n"
              "Content-Disposition: attachment; filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        // 6,000 bytes become 8,000 base64 characters, written as 106 lines.
        auto attachment = base64_encode(std::string(6000, '\x25'));
        for (std::size_t i = 0; i < attachment.size(); i += 76)
            body += attachment.substr(i, 76) + "\r\n";
        body += "--mix--\r\n";
        return headers(n, "multipart/mixed; boundary=mix") + body;
    }
    case 4: {
        // GBK plain text in base64 and Big5 HTML in quoted-printable.
        std::string gbk;
        // 40 lines of 12 bytes make 480 bytes, encoded below as a single unwrapped line of 640
        // characters.
        for (int i = 0; i < 40; ++i)
            gbk += "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\r\n";
        std::string body = "--b\r\nContent-Type: text/plain; charset=GBK\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            + base64_encode(gbk) + "\r\n--b\r\nContent-Type: text/html; charset=big5\r\n"
            + "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>=A4=A4=A4=E5</p>\r\n--b--\r\n";
        return headers(n, "multipart/alternative; boundary=b") + body;
    }
    default:
        // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. All the bytes stay
        // below 0x80, so 7bit holds; the doubled backslash is one byte, the second half of a
        // character.
        return headers(n, "text/plain; charset=ISO-2022-JP", "Content-Transfer-Encoding: 7bit\r\n")
            + "\x1B$BF|K\\8l\x1B(B\r\n" + paragraph(n);
    }
}

std::vector<std::string> const& messages()
{
    static std::vector<std::string> const all = [] {
        std::vector<std::string> out;
        for (std::size_t n = 0; n < 10'000; ++n)
            out.push_back(make_message(n));
        return out;
    }();
    return all;
}

} // namespace

static void BM_DecodeMixedMessages(benchmark::State& state)
{
    // Fetching the messages and adding up their sizes happens before the loop, so building them is
    // not timed.
    auto const& all = messages();
    std::size_t bytes = 0;
    for (auto const& message : all)
        bytes += message.size();
    for (auto _ : state) {
        for (auto const& message : all) {
            // The split headers serve both the subject and the sender, while the two body calls
            // below are given the whole raw message.
            auto entity = mime_split_headers(message);
            benchmark::DoNotOptimize(mime_decode_words(entity.headers, "subject"));
            benchmark::DoNotOptimize(mime_decode_words(entity.headers, "from"));
            benchmark::DoNotOptimize(mime_text_body(message));
            benchmark::DoNotOptimize(mime_html_part(message));
        }
    }
    // One iteration covers the full set, so the item rate is in messages, not passes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeMixedMessages)->Unit(benchmark::kMillisecond);

static void BM_HtmlToText(benchmark::State& state)
{
    std::string html;
    // Joins whole documents until the input reaches at least 64 KiB, so it holds several html
    // elements and its last document is complete.
    for (std::size_t n = 0; html.size() < 64 * 1024; ++n)
        html += html_of(paragraph(n));
    for (auto _ : state)
        benchmark::DoNotOptimize(html_to_text(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText);

BENCHMARK_MAIN();
