/*
 * Puts one message with a scripted HTML body, one with text only and one with an empty HTML body
 * through the mail_html command. The page in each answer is checked against what render_document
 * gives for the same HTML.
 */
#include "mail/MailFixture.h"
#include "mail/Sanitize.h"

using namespace Quill;
using namespace Quill::Testing;

namespace {

class MailHtml : public MailFixture { };

TEST_F(MailHtml, StoredHtmlIsAnsweredOnlySanitised)
{
    add_account("a", 1);
    store({ "a", "INBOX", 1, 1 }, header(1, "with html", std::nullopt, 10));
    store({ "a", "INBOX", 1, 1 }, header(2, "text only", std::nullopt, 20));
    store({ "a", "INBOX", 1, 1 }, header(3, "empty html", std::nullopt, 30));
    auto with_html = item_of("a", 1, 1);
    std::string raw_html = "<p onclick=\"x()\">Hi<script>alert(1)</script><img src=\"https://e.example/a.png\"></p>";
    ASSERT_TRUE(mail_store_body(raw(), with_html, "Hi", raw_html));
    ASSERT_TRUE(mail_store_body(raw(), item_of("a", 1, 2), "plain", std::nullopt));
    // Writes the empty string straight into the row, because empty HTML and no HTML answer
    // differently: a page with no blocked images here, null for the text-only message.
    ASSERT_TRUE(raw().execute("UPDATE mail_message SET body_html_raw = '' WHERE item_id = ?1", item_of("a", 1, 3)));

    auto blocked = call("mail_html", { { "itemId", with_html }, { "remote", false } });
    auto expected = render_document(raw_html, false);
    EXPECT_EQ(blocked, (Json { { "html", expected.page }, { "blockedImages", 1 } }));
    // The onclick, the script with its text and the image address are gone, while the emptied img
    // tag stays.
    EXPECT_NE(expected.page.find("<body><p>Hi<img></p></body>"), std::string::npos);
    auto shown = call("mail_html", { { "itemId", with_html }, { "remote", true } });
    EXPECT_NE(shown["html"].get<std::string>().find("img-src http: https:;"), std::string::npos);
    EXPECT_EQ(shown["blockedImages"], 0);

    EXPECT_EQ(call("mail_html", { { "itemId", item_of("a", 1, 2) }, { "remote", false } }), nullptr);
    EXPECT_EQ(call("mail_html", { { "itemId", 999 }, { "remote", false } }), nullptr);
    auto empty = call("mail_html", { { "itemId", item_of("a", 1, 3) }, { "remote", false } });
    EXPECT_EQ(empty, (Json { { "html", render_document("", false).page }, { "blockedImages", 0 } }));
    // Leaving out `remote` is refused, not read as false.
    EXPECT_FALSE(refusal("mail_html", { { "itemId", with_html } }).empty());
}

} // namespace
