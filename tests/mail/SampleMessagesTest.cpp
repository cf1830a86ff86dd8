// Whole messages of the kinds real mailboxes hold, read the way a mail source fills a message row.
#include "mail/HeaderFields.h"
#include "mail/Mime.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Quill;

// Each sample passes through the same steps: split off the headers, decode the subject and sender,
// reduce the sender to its address, parse the date, then take the readable text from the whole raw
// message.
TEST(SampleMessages, ReadAsAMailSourceDoes)
{
    struct Case {
        char const* file;
        std::string subject;
        std::optional<std::string> from;
        // Milliseconds since the Unix epoch, in UTC, whatever offset the Date header was written
        // with.
        std::optional<std::int64_t> date_ms;
        // Empty where the message yields no readable text, as for the signed sample; that is a
        // normal result and must not report a limit as hit.
        std::string text;
    };
    Case const cases[] = {
        { "cut-off-digest.eml", "Frösche und Kröten", "pete@silly.test", 811570740000,
            "Today's digest: the pond behind the mühle is full of frösche again, and the toads are back as well. "
            "Next meeting on Friday at the pond, bring boots" },
        { "smime-signed.eml", "Signed report", "alice@example.test", 1719799200000, "" },
        { "utf7-reply.eml", "Re: 日本語", "nihon@example.test", 784111777000, "Hi Mom -☺-!\r\nA≢Α.\r\n" },
        { "broken-content-type.eml", "New order #1024", "webform@shop.example.test", 1719799200000,
            "Order 1024: 2 x tea pot\r\n" },
    };
    for (auto const& c : cases) {
        auto raw = Testing::read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/mail/data" / c.file);
        ASSERT_FALSE(raw.empty()) << c.file;
        auto headers = mime_split_headers(raw).headers;
        EXPECT_EQ(mime_decode_words(headers, "subject"), c.subject) << c.file;
        auto from = mime_decode_words(headers, "from");
        ASSERT_TRUE(from) << c.file;
        EXPECT_EQ(sender_address(*from), c.from) << c.file;
        EXPECT_EQ(parse_rfc2822_date_ms(mime_header_get(headers, "date").value_or("")), c.date_ms) << c.file;
        // Made anew for each file, so a limit hit in one sample cannot show up in the next.
        MimeLimitsHit limits;
        EXPECT_EQ(mime_text_body(raw, &limits), c.text) << c.file;
        EXPECT_FALSE(limits.any()) << c.file;
    }
}
