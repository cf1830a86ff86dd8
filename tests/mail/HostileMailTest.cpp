// What one received message can cost: one table of hostile shapes, each run against every reader and view of mail
// in a child process, checking the size of what the reader answers and the child's peak memory. How long each takes
// is measured by hand (see the closing note of the change); no test here asserts a duration.
#include "agent/data/ToolText.h"
#include "ai/TaskBodies.h"
#include "mail/Digest.h"
#include "mail/HeaderFields.h"
#include "mail/MailFixture.h"
#include "mail/Mime.h"
#include "mail/Queries.h"
#include "mail/Sanitize.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

constexpr std::int64_t OCCURRED_AT = 1'719'828'000'000; // the Date of every shape
constexpr long PEAK_LIMIT_KIB = 512 * 1024;
constexpr std::size_t MIB = 1024 * 1024;

std::string message_with(std::string_view headers, std::string_view content_type, std::string_view body)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: me@example.com\r\nDate: Mon, 1 Jul 2024 10:00:00 "
                       "+0000\r\nMessage-ID: <m@example.com>\r\n{}MIME-Version: 1.0\r\nContent-Type: {}\r\n\r\n{}",
        headers, content_type, body);
}

// A paragraph holding 500 open formatting elements, each different (so that no two are alike and none is dropped
// as a repeat), then short paragraphs up to `size` bytes: each paragraph re-opens all of them.
std::string reconstruction_html(std::size_t size)
{
    std::string html = "<p>";
    for (int k = 0; k < 500; ++k)
        html += fmt::format("<b title={}>", k);
    while (html.size() + 8 <= size)
        html += "</p><p>x";
    return html;
}

std::string repeated(std::string_view unit, std::size_t size)
{
    std::string out;
    out.reserve(size);
    while (out.size() + unit.size() <= size)
        out += unit;
    return out;
}

std::string deep_multipart(std::size_t levels)
{
    std::string body;
    for (std::size_t level = 0; level < levels; ++level)
        body += fmt::format("--d{}x\r\nContent-Type: multipart/mixed; boundary=d{}x\r\n\r\n", level, level + 1);
    body += fmt::format("--d{}x\r\nContent-Type: text/plain\r\n\r\ndeep\r\n", levels);
    return message_with("", "multipart/mixed; boundary=d0x", body);
}

std::string wide_multipart(std::size_t parts)
{
    std::string body;
    for (std::size_t part = 0; part < parts; ++part)
        body += "--w\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n";
    body += "--w\r\nContent-Type: text/plain\r\n\r\nwide\r\n--w--\r\n";
    return message_with("", "multipart/mixed; boundary=w", body);
}

struct Shape {
    char const* name;
    std::function<std::string()> make;
    // Its decoded body is blank because a MIME bound was met: the stored text says why instead.
    bool limits_hit { false };
};

std::vector<Shape> const& shapes()
{
    static std::vector<Shape> const list {
        { "formatting reconstruction, 40 KB",
            [] { return message_with("Subject: b\r\n", "text/html", reconstruction_html(40'000)); } },
        { "formatting reconstruction, 1 MiB",
            [] { return message_with("Subject: b\r\n", "text/html", reconstruction_html(1'040'171)); } },
        { "deep HTML nesting", [] { return message_with("Subject: d\r\n", "text/html", repeated("<div>", MIB)); } },
        { "wide HTML", [] { return message_with("Subject: w\r\n", "text/html", repeated("<p>x<td>y", MIB)); } },
        { "huge header fields",
            [] {
                return message_with(
                    fmt::format("Subject: {}\r\nCc: {}\r\nReferences: {}\r\n", std::string(60 * MIB, 's'),
                        repeated("c@example.com, ", 4 * MIB), repeated("<r@example.com> ", 4 * MIB)),
                    "text/plain", "body");
            } },
        { "many encoded words",
            [] {
                return message_with(
                    fmt::format("Subject: {}\r\n", repeated("=?utf-8?B?5L2g5aW9?= ", 16 * MIB)), "text/plain", "body");
            } },
        { "charset expansion",
            [] {
                return message_with("Subject: e\r\n", "text/plain; charset=x-unknown", std::string(20 * MIB, '\xE9'));
            } },
        { "the assistant's own markers",
            [] {
                return message_with(
                    "Subject: m\r\n", "text/plain; charset=utf-8", repeated(OUTSIDE_TEXT_END, 15 * MIB));
            } },
        { "deep multipart", [] { return deep_multipart(100'000); }, true },
        { "huge part count", [] { return wide_multipart(100'000); }, true },
    };
    return list;
}

// What one reader answers, in bytes; run in a child.
struct Reader {
    char const* name;
    std::size_t answer_limit;
    std::function<std::size_t(std::string const& message, std::size_t shape)> run;
};

class HostileMail : public MailFixture {
protected:
    static std::string account_of(std::size_t shape) { return fmt::format("s{}", shape); }

    std::int64_t item_of_shape(std::size_t shape) { return item_of(account_of(shape), 1, 1); }

    // The sync's header store and the body fetch's decoding and store, as a message arrives.
    std::size_t store_message(std::string const& message, std::size_t shape)
    {
        auto connection = raw();
        MailHeader header;
        header.uid = 1;
        header.occurred_at = OCCURRED_AT;
        fill_header_fields(header, mime_split_headers(message).headers);
        auto stored = mail_store_upsert_header(connection, { account_of(shape), "INBOX", 1, 1 }, false, 0, header);
        if (!stored)
            return SIZE_MAX;
        MimeLimitsHit limits;
        auto text = mime_readable_or_why(mime_text_body(message, &limits), limits);
        auto html = mime_html_part(message);
        std::optional<std::string_view> html_view;
        if (html)
            html_view = *html;
        if (!mail_store_body(connection, item_of_shape(shape), text, html_view))
            return SIZE_MAX;
        // What the header fields hold once stored, in bytes.
        return static_cast<std::size_t>(
            scalar(fmt::format("SELECT length(CAST(i.title AS BLOB)) + length(CAST(i.from_addr AS BLOB))\n"
                               "     + length(CAST(m.to_addrs AS BLOB)) + length(CAST(m.cc_addrs AS BLOB))\n"
                               "     + length(CAST(coalesce(m.references_hdr, '') AS BLOB))\n"
                               "  FROM item i JOIN mail_message m ON m.item_id = i.id WHERE i.id = {}",
                item_of_shape(shape))));
    }

    std::vector<Reader> readers()
    {
        return {
            { "store", 256 * 1024,
                [this](std::string const& message, std::size_t shape) { return store_message(message, shape); } },
            { "MIME decoding", 2 * MIME_MAX_PART_BYTES + MIB,
                [](std::string const& message, std::size_t) {
                    auto text = mime_text_body(message);
                    auto html = mime_html_part(message);
                    return text.size() + (html ? html->size() : 0);
                } },
            { "safe HTML view", 17 * MIB,
                [](std::string const& message, std::size_t) -> std::size_t {
                    // As mail_html renders what the store kept.
                    auto html = mime_html_part(message);
                    if (!html || html->size() > BODY_HTML_MAX_BYTES)
                        return 0;
                    return render_document(*html, false).page.size();
                } },
            { "inbox rows", 256 * 1024,
                [this](std::string const&, std::size_t shape) -> std::size_t {
                    auto rows = mail_inbox_query(raw(), 50, 0, account_of(shape));
                    return rows ? mail_rows_json(*rows).dump().size() : SIZE_MAX;
                } },
            { "detail (the assistant's mail_read)", MIME_MAX_PART_BYTES + MIB,
                [this](std::string const&, std::size_t shape) -> std::size_t {
                    auto detail = mail_detail_load(raw(), item_of_shape(shape));
                    return detail ? mail_detail_json(*detail).dump().size() : SIZE_MAX;
                } },
            { "the assistant's mail_read text", 4 * TOOL_BODY_CHARS + 4096,
                [this](std::string const&, std::size_t shape) -> std::size_t {
                    auto detail = mail_detail_load(raw(), item_of_shape(shape));
                    if (!detail || !*detail)
                        return SIZE_MAX;
                    return outside_body_section((*detail)->body_text.value_or("")).size();
                } },
            { "digest input", 256 * 1024,
                [this](std::string const&, std::size_t shape) -> std::size_t {
                    std::vector<std::string> accounts { account_of(shape) };
                    auto rows = select_digest_rows(raw(), accounts, OCCURRED_AT + 1);
                    return rows ? digest_model_input(*rows, false).size() : SIZE_MAX;
                } },
            { "AI translation and summary input", MIME_MAX_PART_BYTES + MIB,
                [this](std::string const&, std::size_t shape) -> std::size_t {
                    auto item = ai_item_text(raw(), item_of_shape(shape));
                    return item ? item->title.size() + item->sender.size() + item->body.value_or("").size() : SIZE_MAX;
                } },
        };
    }

    struct ChildOutcome {
        bool exited { false };
        std::size_t answer { SIZE_MAX };
        long peak_kib { 0 };
        // Printed for the reader of the log, never compared.
        std::chrono::milliseconds took { 0 };
    };

    // Runs the reader in a child whose address space may grow 1 GiB beyond what it starts with; answers what it
    // wrote back and its peak resident memory.
    ChildOutcome in_child(std::function<std::size_t()> const& work)
    {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return {};
        std::fflush(nullptr);
        auto started = std::chrono::steady_clock::now();
        pid_t child = ::fork();
        if (child < 0)
            return {};
        if (child == 0) {
            ::close(pipe_ends[0]);
            std::ifstream status("/proc/self/status");
            std::string line;
            unsigned long long size_kib = 0;
            while (std::getline(status, line)) {
                if (line.starts_with("VmSize:"))
                    size_kib = std::stoull(line.substr(7));
            }
            rlim_t limit = (size_kib + 1024 * 1024) * 1024;
            struct rlimit bound {
                limit, limit
            };
            ::setrlimit(RLIMIT_AS, &bound);
            // A ceiling on the processor time, far above what any reader needs for any shape, so that work gone
            // quadratic ends the child (and fails the case) instead of holding the suite for hours.
            struct rlimit processor {
                120, 120
            };
            ::setrlimit(RLIMIT_CPU, &processor);
            std::size_t answer = work();
            (void)!::write(pipe_ends[1], &answer, sizeof answer);
            ::_exit(0);
        }
        ::close(pipe_ends[1]);
        ChildOutcome outcome;
        std::size_t answer = SIZE_MAX;
        if (::read(pipe_ends[0], &answer, sizeof answer) == sizeof answer)
            outcome.answer = answer;
        ::close(pipe_ends[0]);
        int status = 0;
        struct rusage usage { };
        ::wait4(child, &status, 0, &usage);
        outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcome.peak_kib = usage.ru_maxrss;
        outcome.took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return outcome;
    }
};

TEST_F(HostileMail, EveryReaderAnswersEveryShapeWithinItsBounds)
{
    auto const& list = shapes();
    for (std::size_t shape = 0; shape < list.size(); ++shape) {
        add_account(account_of(shape), static_cast<std::int64_t>(shape) + 1);
        auto message = list[shape].make();
        for (auto const& reader : readers()) {
            SCOPED_TRACE(fmt::format("{} / {}", list[shape].name, reader.name));
            auto outcome = in_child([&] { return reader.run(message, shape); });
            ASSERT_TRUE(outcome.exited) << "the child ended abnormally (out of its memory limit?)";
            EXPECT_LE(outcome.answer, reader.answer_limit);
            EXPECT_LT(outcome.peak_kib, PEAK_LIMIT_KIB);
            std::printf("[ hostile  ] %-34s %-36s answer %9zu B, peak %7ld KiB, %6lld ms\n", list[shape].name,
                reader.name, outcome.answer, outcome.peak_kib, static_cast<long long>(outcome.took.count()));
        }
        // What the person reads for a body the MIME bounds cut away is a word of why, never a blank.
        auto text
            = scalar(fmt::format("SELECT body_text LIKE '（这封邮件%' FROM item WHERE id = {}", item_of_shape(shape)));
        EXPECT_EQ(text, list[shape].limits_hit ? 1 : 0) << list[shape].name;
    }
}

TEST_F(HostileMail, StoredFieldsAreCutAndOlderRowsAreCutOnReading)
{
    add_account("a", 1);
    auto huge = header(1, std::string(100'000, 't'), std::string(5'000, 'm'), OCCURRED_AT);
    huge.from = std::string(5'000, 'f');
    huge.to = std::string(50'000, 'o');
    huge.references = std::string(50'000, 'r');
    store({ "a", "INBOX", 1, 1 }, huge);
    auto item = item_of("a", 1, 1);
    EXPECT_EQ(scalar(fmt::format("SELECT length(i.title) * 1000000000 + length(i.from_addr) * 100000"
                                 "       + length(m.message_id_norm) FROM item i JOIN mail_message m"
                                 "    ON m.item_id = i.id WHERE i.id = {}",
                  item)),
        std::int64_t(MAIL_TITLE_MAX_CHARS) * 1000000000 + std::int64_t(MAIL_ADDRESS_MAX_CHARS) * 100000
            + std::int64_t(MAIL_ADDRESS_MAX_CHARS));
    EXPECT_EQ(scalar(fmt::format("SELECT length(to_addrs) + length(references_hdr) FROM mail_message"
                                 " WHERE item_id = {}",
                  item)),
        std::int64_t(MAIL_ADDRESS_LIST_MAX_CHARS + MAIL_REFERENCES_MAX_CHARS));
    // Storing the same header again changes nothing: the cut value is what is compared.
    EXPECT_EQ(store({ "a", "INBOX", 1, 1 }, huge), HeaderStoreOutcome::Updated);
    // A cut never splits a character.
    auto wide = header(2, std::string(3'000, 'x') + "你好", std::nullopt, OCCURRED_AT);
    wide.subject = std::string(1'999, 'x') + "你好";
    store({ "a", "INBOX", 1, 1 }, wide);
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT title = '{}' FROM item WHERE id = {}", std::string(1'999, 'x') + "你", item_of("a", 1, 2))),
        1);

    // A row stored before the bounds: the inbox, the detail and the AI input read it cut.
    ASSERT_TRUE(
        raw().execute("UPDATE item SET title = ?1, from_addr = ?1 WHERE id = ?2", std::string(1'000'000, 'T'), item));
    ASSERT_TRUE(
        raw().execute("UPDATE mail_message SET to_addrs = ?1 WHERE item_id = ?2", std::string(1'000'000, 'O'), item));
    auto inbox = call("mail_inbox", { { "id", "a" } });
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_LT(inbox.dump().size(), 16'000u);
    auto detail = call("mail_detail", { { "itemId", item } });
    EXPECT_EQ(detail["title"].get<std::string>().size(), MAIL_TITLE_MAX_CHARS);
    EXPECT_EQ(detail["toAddrs"].get<std::string>().size(), MAIL_ADDRESS_LIST_MAX_CHARS);
    auto ai = ai_item_text(raw(), item);
    ASSERT_TRUE(ai);
    EXPECT_EQ(ai->title.size(), MAIL_TITLE_MAX_CHARS);
    EXPECT_EQ(ai->sender.size(), MAIL_ADDRESS_MAX_CHARS);
}

// The commands whose work grows with what senders wrote run off the main thread; a short command answers while the
// worst shape renders, and the render answers a bounded page.
TEST_F(HostileMail, ContentCommandsRunOffTheMainThread)
{
    for (auto name : { "mail_html", "mail_inbox", "mail_unread_rows", "mail_detail" })
        EXPECT_EQ(registry.kind_of(name), CommandKind::Async) << name;

    add_account("a", 1);
    store({ "a", "INBOX", 1, 1 }, header(1, "bomb", std::nullopt, OCCURRED_AT));
    auto item = item_of("a", 1, 1);
    ASSERT_TRUE(mail_store_body(raw(), item, "x", reconstruction_html(1'040'171)));
    auto rendering = bridge.start("mail_html", Json { { "itemId", item }, { "remote", false } }.dump());
    EXPECT_EQ(call("mail_unread_count"), 1);
    ASSERT_EQ(rendering.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    auto answer = rendering.get();
    ASSERT_TRUE(answer.ok) << answer.body;
    auto page = Json::parse(answer.body)["html"].get<std::string>();
    EXPECT_LE(page.size(), 17 * MIB);
    EXPECT_NE(page.find(MAIL_HTML_SIMPLIFIED_NOTE), std::string::npos);
}

// How deep the elements of a sanitised page nest (its tags are well formed: every element but a void one ends).
std::size_t page_depth(std::string_view page)
{
    static constexpr std::array<std::string_view, 5> voids { "br", "col", "hr", "img", "wbr" };
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (auto open = page.find('<'); open != std::string_view::npos; open = page.find('<', open + 1)) {
        if (page.substr(open, 2) == "</") {
            depth -= depth > 0;
            continue;
        }
        auto end = page.find_first_of(" >", open);
        auto name = page.substr(open + 1, end - open - 1);
        if (name.starts_with('!') || name == "meta" || std::find(voids.begin(), voids.end(), name) != voids.end())
            continue;
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// End tags the parser ignores (nothing of that name is open, or a table or block stands above it) close nothing,
// and a cell's end outside any table forgets nothing: neither may let the tree grow past the bounds.
TEST_F(HostileMail, BoundsSeeEndTagsAsTheParserDoes)
{
    struct Case {
        char const* name;
        std::string html;
    };
    std::vector<Case> const cases {
        { "end tag of nothing open", repeated("<div></q>", 60'000) + "<b>x" },
        { "end tag behind a block", repeated("<span><div></span>", 60'000) },
        { "formatting end tag behind a table", repeated("<b><table></b></table>", 60'000) + "x" },
        { "end of the body", repeated("<body><div></body>", 60'000) },
        { "end of a form", repeated("<form><div></form>", 60'000) },
        { "cell tags inside svg",
            [] {
                std::string html = "<table><tr><td><p>";
                for (int round = 0; round < 25; ++round) {
                    for (int k = 0; k < 16; ++k)
                        html += fmt::format("<b title={}.{}>", round, k);
                    html += "<svg><td>";
                }
                return html + repeated("</p><p>x", 40'000);
            }() },
        // Start tags the parser closes implicitly only in some places nest like any other elsewhere.
        { "ruby text outside a ruby", repeated("<rt>x", 60'000) },
        { "list items behind a block", repeated("<li><dd>", 60'000) },
        { "list items in a long list", "<ul>" + repeated("<li>x", 60'000) },
        { "end tag of an HTML element named like a MathML one", repeated("<pre></mtext><mtext>", 60'000) },
        // Text elements the parser reads as markup: noscript (no scripts run here), and any inside svg.
        { "noscript", "<noscript>" + repeated("<div>", 60'000) },
        { "style inside svg", "<svg><style>" + repeated("<div>", 60'000) },
        { "cell ends outside a table",
            [] {
                std::string html = "<p><td>";
                for (int round = 0; round < 25; ++round) {
                    for (int k = 0; k < 16; ++k)
                        html += fmt::format("<b title={}.{}>", round, k);
                    html += "</td>";
                }
                return html + repeated("</p><p>x", 40'000);
            }() },
    };
    for (auto const& shape : cases) {
        SCOPED_TRACE(shape.name);
        auto rendered = render_document(shape.html, false);
        EXPECT_FALSE(rendered.simplified);
        // The page's own body and the bound's reckoning: the formatting elements re-opened in a paragraph, and the
        // parser's implied tbody, tr and cells, ride above the bound.
        EXPECT_LE(page_depth(rendered.page), MAIL_HTML_MAX_NESTING + MAIL_HTML_MAX_FORMATTING + 8);
    }
    // Ordinary markup that closes implicitly stays whole however long it runs.
    for (auto const& ordinary : { "<ul>" + repeated("<li>x", 60'000), "<dl>" + repeated("<dt>a<dd>b", 60'000),
             repeated("<ruby>漢<rt>kan<rp>(</ruby>", 60'000), repeated("<table><caption>x<tr><td>y</table>", 60'000),
             repeated("<div><span>x</div>", 60'000) }) {
        SCOPED_TRACE(ordinary.substr(0, 24));
        EXPECT_EQ(bound_html_nesting(ordinary), std::nullopt);
    }
}

// The formatting bound leaves ordinary markup as it is and cuts only what goes beyond it, with its end tags.
TEST_F(HostileMail, FormattingBoundCutsOnlyBeyondIt)
{
    EXPECT_EQ(bound_html_nesting("<b><i>x</i></b><p><font>y</font>"), std::nullopt);
    EXPECT_EQ(bound_html_nesting("<b><i><u>x</u></i></b>", 512, 2), "<b><i>x</i></b>");
    // Once one closes, another may open; a table cell's end closes what was opened in it, as the parser does.
    EXPECT_EQ(bound_html_nesting("<b><i></i><u>x</u></b>", 512, 2), std::nullopt);
    EXPECT_EQ(bound_html_nesting("<table><tr><td><b>1<td><i>2</td><td><u><s>3</table>", 512, 2), std::nullopt);
    EXPECT_EQ(bound_html_nesting("<b><table><tr><td><i>1<u>2</table>", 512, 2), "<b><table><tr><td><i>12</table>");
    // A small 40 KB reconstruction renders as HTML, its re-opened elements bounded.
    auto rendered = render_document(reconstruction_html(40'000), false);
    EXPECT_FALSE(rendered.simplified);
    EXPECT_LT(rendered.page.size(), 4 * MIB);
    // Past the parser's budget the page is the text under the note, without markup of the message.
    auto simplified = render_document("<p>a &amp; <b>b</b></p>", false, { .parse_bytes = 1024 });
    EXPECT_TRUE(simplified.simplified);
    EXPECT_NE(simplified.page.find(std::string(MAIL_HTML_SIMPLIFIED_NOTE)), std::string::npos);
    EXPECT_NE(simplified.page.find("a &amp; b"), std::string::npos);
    auto paged = render_document("<p>a</p><p>b</p>", false, { .page_elements = 1 });
    EXPECT_TRUE(paged.simplified);
}

} // namespace
