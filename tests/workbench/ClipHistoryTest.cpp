/*
 * Checks clipboard history at three levels: the text normaliser on its own, the workbench
 * commands, and the polling function called directly. The command tests share a fixture whose
 * in-memory clipboard is handed to the app, so a test sets a text, polls once, then looks at the
 * JSON answer and at the clip_item rows behind it. Recording has to be switched on before a poll
 * stores anything, so the tests that expect entries enable it first. The time test passes its own
 * clock value to the poll, which the commands take no argument for.
 */
#include "workbench/clip/ClipHistory.h"

#include "platform/Clipboard.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <gtest/gtest.h>
#include <limits>

using namespace Quill;
using namespace Quill::Testing;

TEST(ClipNormalize, Table)
{
    std::string x4000(4000, 'x');
    std::string han4001;
    for (int i = 0; i < 4001; ++i)
        han4001 += "字";
    // Each character here is three bytes in UTF-8, so 4000 * 3 bytes ends exactly on a character
    // boundary.
    std::string han4000 = han4001.substr(0, 4000 * 3);
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The third row shows that indentation survives on inner lines but not at the very start, and
    // that four line breaks in a row shrink to two. The rows of 4001 characters show that the
    // limit counts characters, not bytes, and that the ellipsis comes on top of the 4000 kept.
    for (auto const& [input, expected] : std::vector<Case> {
             { "x\r\n\r\n\r\ny  ", "x\n\ny" },
             { "a\rb\r\rc", "a\nb\n\nc" },
             { "  line one  \n\t  indented\t\n\n\n\nend \u3000", "line one\n\t  indented\n\nend" },
             { " \r\n \t\u3000\n ", std::nullopt },
             { "", std::nullopt },
             { x4000, x4000 },
             { x4000 + "y", x4000 + "…" },
             { han4001, han4000 + "…" },
             { "tab\x01control\x7f", "tab\x01control\x7f" },
         }) {
        SCOPED_TRACE(input.substr(0, 40));
        auto normalised = clip_normalize_text(input);
        EXPECT_EQ(normalised, expected);
        if (normalised) {
            // Normalising twice must change nothing, even for a cut text: 4000 characters plus the
            // ellipsis make 4001, which is cut back to the same 4000 and given the ellipsis again.
            EXPECT_EQ(clip_normalize_text(*normalised), normalised);
        }
    }
}

namespace {

class ClipCommands : public CommandFixture {
protected:
    ClipCommands()
        : CommandFixture({ register_workbench_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        // Registered under the interface type, while the fixture keeps its own pointer to set
        // texts and count reads.
        app.manage<Platform::Clipboard>(clipboard);
    }
    // Puts `text` on the clipboard and polls once.
    Json copy_and_poll(std::string const& text)
    {
        (void)clipboard->set_text(text);
        return call("clip_poll");
    }
    std::vector<std::string> bodies(Json const& answer)
    {
        std::vector<std::string> out;
        for (auto const& item : answer["items"])
            out.push_back(item["body"]);
        return out;
    }
    std::shared_ptr<Platform::MemoryClipboard> clipboard = std::make_shared<Platform::MemoryClipboard>();
};

} // namespace

TEST_F(ClipCommands, OffByDefaultAndTheClipboardIsNotRead)
{
    // The null entry stands for no stored preference at all; the others are stored values that
    // must not count as on, including a 1 with a space before it.
    for (auto const* value : { static_cast<char const*>(nullptr), "yes", "true", "0", " 1" }) {
        if (value)
            raw().execute("INSERT OR REPLACE INTO pref (key, value, updated_at) VALUES ('clip.enabled', ?1, 0)",
                std::string(value));
        auto answer = copy_and_poll("secret");
        EXPECT_EQ(answer, (Json { { "enabled", false }, { "items", Json::array() }, { "changed", false } }));
    }
    // A disabled poll must return before it touches the clipboard, not merely drop what it read.
    EXPECT_EQ(clipboard->reads(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clip_item"), 0);
}

TEST_F(ClipCommands, RecordsMovesAndKeepsIds)
{
    auto status = call("clip_set_enabled", { { "enabled", true } });
    EXPECT_EQ(status, (Json { { "enabled", true }, { "items", Json::array() } }));
    EXPECT_TRUE(copy_and_poll("A")["changed"]);
    EXPECT_FALSE(copy_and_poll("A \r\n")["changed"]); // the same entry once normalised
    EXPECT_TRUE(copy_and_poll("B")["changed"]);
    auto id_of_a = scalar("SELECT id FROM clip_item WHERE body = 'A'");
    // A is no longer the newest entry, so copying it again moves its row to the front instead of
    // adding a second one.
    auto again = copy_and_poll("A");
    EXPECT_TRUE(again["changed"]);
    EXPECT_EQ(bodies(again), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(again["items"][0]["id"], id_of_a);
    // The order of the keys is checked here, not just their presence.
    std::vector<std::string> keys;
    for (auto const& [key, value] : again["items"][0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "id", "body", "createdAt" }));
    EXPECT_FALSE(copy_and_poll(" \n\t ")["changed"]);
    // The byte 0xFF never occurs in valid UTF-8, so this text is refused without failing the
    // command.
    EXPECT_FALSE(copy_and_poll("bad \xFF utf-8")["changed"]);

    // Switching off keeps the entries; clearing empties them, and ids keep growing after it.
    auto off = call("clip_set_enabled", { { "enabled", false } });
    EXPECT_EQ(bodies(off), (std::vector<std::string> { "A", "B" }));
    EXPECT_FALSE(off["enabled"]);
    call("clip_set_enabled", { { "enabled", true } });
    auto cleared = call("clip_clear");
    EXPECT_EQ(cleared, (Json { { "enabled", true }, { "items", Json::array() } }));
    copy_and_poll("C");
    // B was added after A, so an id above id_of_a + 1 shows that clearing did not restart the
    // numbering.
    EXPECT_GT(scalar("SELECT id FROM clip_item WHERE body = 'C'"), id_of_a + 1);
    EXPECT_EQ(call("clip_status")["items"].size(), 1u);
}

TEST_F(ClipCommands, AHugeTextIsReadOnlyAsFarAsItIsKept)
{
    call("clip_set_enabled", { { "enabled", true } });
    // A character of three bytes straddles the read bound: the text is still taken, cut before it.
    std::string text = "a" + std::string(CLIP_READ_MAX_BYTES - 2, ' ') + "中" + std::string(1 << 20, 'x');
    auto answer = copy_and_poll(text);
    EXPECT_TRUE(answer["changed"]);
    ASSERT_EQ(answer["items"].size(), 1u);
    // The a and the spaces fill all but the last byte of the bound, where the three-byte character
    // begins. Once that is dropped, the spaces are trailing and get trimmed.
    EXPECT_EQ(answer["items"][0]["body"], "a");

    auto long_text = std::string(CLIP_MAX_CHARS + 10, 'y') + std::string(1 << 20, 'z');
    auto kept = copy_and_poll(long_text);
    EXPECT_EQ(kept["items"][0]["body"], std::string(CLIP_MAX_CHARS, 'y') + "…");
}

TEST_F(ClipCommands, KeepsTheNewest200AndLists20)
{
    call("clip_set_enabled", { { "enabled", true } });
    // One text more than is kept, numbered 0 to 200, so exactly the oldest must go.
    for (int i = 0; i < 201; ++i)
        copy_and_poll(fmt::format("text {}", i));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clip_item"), 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clip_item WHERE body = 'text 0'"), 0);
    auto listed = call("clip_status");
    EXPECT_EQ(listed["items"].size(), 20u);
    EXPECT_EQ(listed["items"][0]["body"], "text 200");
}

TEST_F(ClipCommands, TimesRiseWhenTheClockStepsBackOrSaturates)
{
    auto connection = raw();
    ASSERT_TRUE(pref_set_value(connection, "clip.enabled", "1"));
    Platform::MemoryClipboard board;
    (void)board.set_text("first");
    ASSERT_TRUE(poll_clipboard(connection, board, 10'000));
    (void)board.set_text("second");
    // The clock now reads 500, behind the 10,000 already stored, so the new entry gets the newest
    // time plus one and still sorts first.
    auto stepped_back = poll_clipboard(connection, board, 500);
    ASSERT_TRUE(stepped_back);
    EXPECT_EQ(stepped_back->items[0].body, "second");
    EXPECT_EQ(stepped_back->items[0].created_at, 10'001);

    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    // With the newest time at the type's maximum, adding one would overflow. The next entry must
    // reuse the maximum, and the tie must still list the later text first.
    connection.execute("UPDATE clip_item SET created_at = ?1 WHERE body = 'second'", top);
    (void)board.set_text("third");
    auto saturated = poll_clipboard(connection, board, 20'000);
    ASSERT_TRUE(saturated);
    EXPECT_EQ(saturated->items[0].body, "third");
    EXPECT_EQ(saturated->items[0].created_at, top);
    EXPECT_EQ(saturated->items[1].body, "second");
}

TEST_F(ClipCommands, CopyPutsTheTextExactly)
{
    EXPECT_EQ(call("clipboard_copy_text", { { "text", "" } }), Json(nullptr));
    EXPECT_EQ(call("clipboard_copy_text", { { "text", "中文 text\n" } }), Json(nullptr));
    // The trailing newline is still there: copying bypasses the normalising that history entries
    // go through.
    EXPECT_EQ(clipboard->read_text(), "中文 text\n");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clip_item"), 0);
    call("clip_set_enabled", { { "enabled", true } });
    // The poll picks up the app's own copy like any other text, now without its final newline.
    EXPECT_EQ(bodies(call("clip_poll")), (std::vector<std::string> { "中文 text" }));
}
