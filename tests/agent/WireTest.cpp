// The history as sent to the model: the budget cut, clamped tool results, pending rows, calls left without a
// result, and attached images made in the test (scaled, re-encoded, skipped, or read as text).
#include "agent/Vision.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "support/TestSupport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

// Fields other than the role and content keep their defaults, so the builders below and the cases
// add just what they need: calls, a call id or image paths.
AgentMessageRow row(std::string role, std::string content)
{
    AgentMessageRow out;
    out.role = std::move(role);
    out.content = std::move(content);
    return out;
}

// The tool name is the one assistant_row gives its calls, so a row built here answers such a call
// as soon as the ids match. One case passes "pending" as the status.
AgentMessageRow tool_row(std::string call_id, std::string content, std::string status = "ok")
{
    auto out = row("tool", std::move(content));
    out.call_id = std::move(call_id);
    out.tool_name = "list_dir";
    out.tool_status = std::move(status);
    return out;
}

// Makes one call for each id and leaves the content empty, which is why such a reply shows up as
// "" in the expected lists of BudgetTable.
AgentMessageRow assistant_row(std::vector<std::string> call_ids)
{
    auto out = row("assistant", "");
    for (auto& id : call_ids)
        out.calls.push_back({ std::move(id), "list_dir", "{}" });
    return out;
}

AgentMessageRow image_row(std::string content, std::vector<std::string> paths)
{
    auto out = row("user", std::move(content));
    out.images = std::move(paths);
    return out;
}

// Reduces a message to its text, so that a whole history can be compared as a list of strings. The
// last std::get throws std::bad_variant_access if the message is none of the three kinds, which
// fails the test instead of passing as an empty text.
std::string text_of(Wire const& message)
{
    if (auto const* user = std::get_if<Wire::User>(&message.message))
        return user->text;
    if (auto const* assistant = std::get_if<Wire::Assistant>(&message.message))
        return assistant->text;
    return std::get<Wire::Tool>(message.message).content;
}

// Throws for a message that is not from the user. It returns a copy, so an element taken from the
// result must itself be copied, as the callers do, or used within the same expression.
std::vector<WireImage> images_of(Wire const& message)
{
    return std::get<Wire::User>(message.message).images;
}

// The default piece takes three bytes in UTF-8, so 6000 pieces are 18000 bytes. Limits tested with
// it therefore show that characters are counted and not bytes.
std::string chars(std::size_t count, std::string_view piece = "字")
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Fills an RGBA picture in which each alpha byte is 255, so it can go out as JPEG. The first
// factor is widened to size_t so that the byte count is not computed in 32 bits.
Image opaque(std::uint32_t width, std::uint32_t height)
{
    Image image { width, height, 4, {} };
    image.pixels.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        // i / 4 is the pixel index, so red climbs from 0 to 250 and starts again at pixel 251. The
        // picture is thus not one flat colour.
        image.pixels[i] = static_cast<std::uint8_t>(i / 4 % 251);
        image.pixels[i + 1] = 90;
        image.pixels[i + 2] = 200;
        image.pixels[i + 3] = 255;
    }
    return image;
}

std::string save_png(TempDir const& dir, std::string const& name, Image const& image)
{
    auto path = dir / name;
    EXPECT_TRUE(write_file_atomic(path, *encode_png(image)));
    return path.string();
}

// Takes the wire data back through base64 and a file. The extension has to follow the media type,
// since a PNG named .jpg is refused, as named.jpg shows below. A second call with the same
// directory and type overwrites the check file.
Image decoded(TempDir const& dir, WireImage const& image)
{
    auto path = dir / (image.media_type == "image/png" ? "check.png" : "check.jpg");
    EXPECT_TRUE(write_file_atomic(path, *base64_decode_strict(image.data)));
    return *decode_image_file(path);
}

// Writes the highest byte first, the order PNG uses: 60000 is 0xEA60 and becomes 00 00 EA 60.
void put32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

// A PNG that declares width × height but carries no pixel data at all.
std::string header_only_png(std::uint32_t width, std::uint32_t height)
{
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string chunk = "IHDR";
    put32(chunk, width);
    put32(chunk, height);
    // The explicit length keeps the three zero bytes, where a plain C string would end. The 8 and
    // 6 stand for eight bits per channel and RGBA.
    chunk += std::string("\x08\x06\x00\x00\x00", 5);
    // The length counts the chunk data without its type: 4 bytes of width, 4 of height and the 5
    // above make 13.
    put32(out, 13);
    out += chunk;
    // The checksum covers the type and the data but not the length, hence the separate chunk
    // string. It has to be right, or a reader could reject the header before it looks at the
    // declared size.
    put32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<Bytef const*>(chunk.data()), chunk.size())));
    return out;
}

} // namespace

TEST(Wire, ClampTextMiddle)
{
    // 6000 characters is the longest text that comes back unchanged.
    EXPECT_EQ(clamp_text_middle(chars(6000)), chars(6000));
    // One character over the limit: 4000 + 501 + 1500 = 6001. The first 4000 and the last 1500
    // stay, and the 501 in between give way to a note naming both counts.
    auto clamped = clamp_text_middle(chars(4000, "a") + chars(501, "m") + chars(1500, "z"));
    EXPECT_EQ(clamped,
        chars(4000, "a")
            + "\n\n…（这条工具结果共 6001 字符，中间 501 字符这次没有带上。需要那部分内容时，请让用户缩小范围再"
              "查一次，不要凭这里猜。）…\n\n"
            + chars(1500, "z"));
}

TEST(Wire, BudgetTable)
{
    // This text takes the place of the dropped rows as a message of its own at the front; the
    // count is the number of rows dropped.
    auto marker = [](int count) {
        return fmt::format(
            "（更早的 {} 条消息已归档在本机历史里，这次只带上了后面这一段。如果需要更早的细节，可以让用户到「历"
            "史」里查看。）",
            count);
    };
    struct Case {
        char const* name;
        std::vector<AgentMessageRow> rows;
        // The texts of the messages sent, in order.
        std::vector<std::string> texts;
    };
    std::vector<Case> cases;
    cases.push_back({ "one huge row is sent whole", { row("user", chars(30000)) }, { chars(30000) } });
    {
        // Rows 6 … 9 hold 20000 characters; row 5 passes the budget; the cut search starts at row 6 and finds the
        // user row 5.
        std::vector<AgentMessageRow> rows;
        // Rows 0 … 4 are the ones that get dropped, hence marker(5) in the expected texts.
        for (int i = 0; i < 5; ++i)
            rows.push_back(row(i % 2 ? "assistant" : "user", fmt::format("old {}", i)));
        rows.push_back(row("user", chars(4001)));
        for (int i = 6; i < 10; ++i)
            rows.push_back(row(i % 2 ? "tool" : "assistant", chars(5000)));
        // Rows 6 and 8 call, and rows 7 and 9 answer with the same ids. Without these pairs the
        // sender would add texts for unanswered calls and the expected list would no longer match.
        // At 5000 characters the results also stay below the clamp.
        rows[6].calls = { { "c6", "list_dir", "{}" } };
        rows[7] = tool_row("c6", chars(5000));
        rows[8].calls = { { "c8", "list_dir", "{}" } };
        rows[9] = tool_row("c8", chars(5000));
        cases.push_back({ "cut at user row 5", rows,
            { marker(5), chars(4001), chars(5000), chars(5000), chars(5000), chars(5000) } });
    }
    {
        // The only user row before the overflow is row 0: nothing is dropped.
        std::vector<AgentMessageRow> rows { row("user", "q"), assistant_row({ "a" }), tool_row("a", chars(6000)),
            assistant_row({ "b" }), tool_row("b", chars(6000)), assistant_row({ "c" }), tool_row("c", chars(6000)),
            assistant_row({ "d" }), tool_row("d", chars(6000)), row("assistant", "done") };
        // Counted from the end, "done" and three results make 4 + 3 × 6000 = 18004 characters, and
        // the result of call a brings them to 24004, past the budget. Going back from there, the
        // first user row is row 0, so all ten rows are sent and no marker is added.
        std::vector<std::string> texts { "q" };
        for (int i = 0; i < 4; ++i) {
            texts.push_back("");
            texts.push_back(chars(6000));
        }
        texts.push_back("done");
        cases.push_back({ "only row 0 before the overflow", rows, texts });
    }
    {
        // Each result is clamped by itself, so the neighbour of 6000 characters stays whole. The
        // expected text may come from clamp_text_middle because ClampTextMiddle pins its wording.
        auto clamped = clamp_text_middle(chars(6001));
        cases.push_back({ "6000 and 6001 characters",
            { row("user", "q"), assistant_row({ "a", "b" }), tool_row("a", chars(6000)), tool_row("b", chars(6001)) },
            { "q", "", chars(6000), clamped } });
    }
    // The pending row keeps its call from getting the filler text, so the list ends with the empty
    // reply. With no tool row at all, as two cases further down, the filler is added.
    cases.push_back({ "a pending last row is left out",
        { row("user", "q"), assistant_row({ "a" }), tool_row("a", "", "pending") }, { "q", "" } });
    // The filler for call b has to come before "next", so that each call has its result before the
    // user speaks again.
    cases.push_back({ "a call without tool row is answered",
        { row("user", "q"), assistant_row({ "a", "b" }), tool_row("a", "ok"), row("user", "next") },
        { "q", "", "ok", std::string(UNANSWERED_CALL_TEXT), "next" } });
    cases.push_back({ "calls of a last reply without tool rows are answered",
        { row("user", "q"), assistant_row({ "a" }) }, { "q", "", std::string(UNANSWERED_CALL_TEXT) } });
    auto unknown = row("system", "x");
    cases.push_back({ "an unknown role is skipped", { row("user", "q"), unknown }, { "q" } });
    cases.push_back({ "empty", {}, {} });

    // Whole lists are compared, so a message that is missing, added or out of order fails the
    // case, not just a wrong text.
    for (auto const& item : cases) {
        auto sent = to_wire_budget(item.rows, false);
        std::vector<std::string> texts;
        for (auto const& message : sent)
            texts.push_back(text_of(message));
        EXPECT_EQ(texts, item.texts) << item.name;
    }

    // The added result names the call it answers; the assistant message keeps its calls and reasoning.
    auto reply = assistant_row({ "a", "b" });
    reply.reasoning = "thinking";
    std::vector<AgentMessageRow> rows { row("user", "q"), reply, tool_row("a", "ok") };
    auto sent = to_wire_budget(rows, false);
    // Three rows go in and one result is added. The size is asserted because the lines below index
    // up to sent[3].
    ASSERT_EQ(sent.size(), 4u);
    auto const& assistant = std::get<Wire::Assistant>(sent[1].message);
    EXPECT_EQ(assistant.tool_calls.size(), 2u);
    EXPECT_EQ(assistant.reasoning, "thinking");
    // No row mentions call b except the reply, so this id and name can come from nowhere but its
    // list of calls.
    auto const& added = std::get<Wire::Tool>(sent[3].message);
    EXPECT_EQ(added.call_id, "b");
    EXPECT_EQ(added.name, "list_dir");
    // A tool row without id or name is sent with empty texts.
    auto bare = row("tool", "r");
    EXPECT_EQ(std::get<Wire::Tool>(to_wire_budget(std::vector { bare }, false)[0].message).call_id, "");
}

TEST(Wire, ImagesOfTheTwoNewestMessages)
{
    TempDir dir;
    auto small = save_png(dir, "small.png", opaque(40, 30));
    // The two newest are counted among messages that carry images: rows 2 and 3 keep theirs, and
    // row 0 gets a note instead.
    std::vector<AgentMessageRow> rows { image_row("first", { small }), row("assistant", "a"),
        image_row("second", { small }), image_row("third", { small }) };
    auto sent = to_wire_budget(rows, false);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(text_of(sent[0]),
        "first\n\n（这段历史里有 1 "
        "张图片，但它们在前几轮，这一轮没有重新发送，你此刻看不到画面，只有上面那句里的路径。如"
        "果用户问的是图里的东西，说清「这一轮没有重新带图」，并请他把图再贴一次；不要凭文件名猜画面。）");
    EXPECT_TRUE(images_of(sent[0]).empty());
    EXPECT_EQ(text_of(sent[2]), "second");
    ASSERT_EQ(images_of(sent[2]).size(), 1u);
    // The file on disk is a PNG, but a picture without transparency is sent as JPEG.
    EXPECT_EQ(images_of(sent[3])[0].media_type, "image/jpeg");

    // Six paths that all decode: four images and the note with 6 and 4.
    std::vector<std::string> six(6, small);
    sent = to_wire_budget(std::vector { image_row("six", six) }, false);
    EXPECT_EQ(images_of(sent[0]).size(), 4u);
    EXPECT_EQ(text_of(sent[0]),
        "six\n\n（这条消息里的 6 张图片只有 4 "
        "张真正发出去了，其余几张没读出来（文件坏了、或合计体积太大）。你没看到的那"
        "几张不要描述、也不要猜。）");

    // A .heic file, a missing one, a PNG named .jpg, truncated files and a header declaring 60,000 × 60,000:
    // each skipped, the request never failed.
    write_file_atomic(dir / "photo.heic", *encode_png(opaque(4, 4)));
    // Like photo.heic, this file holds a valid PNG, so the name alone is what makes it unreadable
    // here.
    write_file_atomic(dir / "named.jpg", *encode_png(opaque(4, 4)));
    auto whole = *encode_png(opaque(64, 64));
    write_file_atomic(dir / "cut.png", whole.substr(0, whole.size() / 2));
    // At four bytes a pixel the declared size would need 14.4 GB, so the picture must be refused
    // before memory is taken for it.
    write_file_atomic(dir / "huge.png", header_only_png(60000, 60000));
    auto unreadable_note = [](int count) {
        return fmt::format(
            "（[附件] 里的 {} 张图片这一轮没能读出来，本机文件可能已经被移走或删除。你看不到它们的内容。如果用"
            "户问的是图里的东西，如实说读不到，并建议他重新发一次；不要凭文件名猜画面。）",
            count);
    };
    auto jpeg = *encode_jpeg(opaque(64, 64), 85);
    write_file_atomic(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    // Each file goes in a message of its own, so one refusal cannot hide behind another. The note
    // for no readable image differs from the one above for some of six.
    for (auto name : { "photo.heic", "gone.png", "named.jpg", "cut.png", "cut.jpg", "huge.png" }) {
        sent = to_wire_budget(std::vector { image_row("看图", { (dir / name).string() }) }, false);
        EXPECT_EQ(text_of(sent[0]), "看图\n\n" + unreadable_note(1)) << name;
        EXPECT_TRUE(images_of(sent[0]).empty()) << name;
    }
}

TEST(Wire, ScaledAndReencoded)
{
    TempDir dir;
    auto big = save_png(dir, "screen.png", opaque(4000, 3000));
    auto sent = to_wire_budget(std::vector { image_row("屏幕", { big }) }, false);
    ASSERT_EQ(images_of(sent[0]).size(), 1u);
    auto image = images_of(sent[0])[0];
    EXPECT_EQ(image.media_type, "image/jpeg");
    auto back = decoded(dir, image);
    // The longer side is brought down to 1568: 1568 / 4000 = 0.392, and 3000 × 0.392 = 1176.
    EXPECT_EQ(back.width, 1568u);
    EXPECT_EQ(back.height, 1176u);
    EXPECT_EQ(text_of(sent[0]), "屏幕");

    // One transparent pixel keeps PNG (and the alpha channel).
    auto clear = opaque(20, 10);
    // Byte 3 is the alpha of the pixel at (0, 0), the one read back below.
    clear.pixels[3] = 0;
    auto sent_png = to_wire_budget(std::vector { image_row("x", { save_png(dir, "clear.png", clear) }) }, false);
    auto png = images_of(sent_png[0])[0];
    EXPECT_EQ(png.media_type, "image/png");
    auto png_back = decoded(dir, png);
    EXPECT_EQ(png_back.width, 20u);
    EXPECT_EQ(png_back.at(0, 0)[3], 0);

    // A tall picture keeps its aspect ratio.
    auto tall = prepare_wire_image(save_png(dir, "tall.png", opaque(100, 2000)));
    ASSERT_TRUE(tall);
    auto tall_back = decoded(dir, *tall);
    EXPECT_EQ(tall_back.height, 1568u);
    // The factor is 1568 / 2000 = 0.784, which gives a width of 78.4, cut to 78.
    EXPECT_EQ(tall_back.width, 78u);
}

TEST(Wire, TextOnlyModeReadsText)
{
    TempDir dir;
    auto with_text = save_png(dir, "with-text.png", opaque(30, 20));
    auto blank = save_png(dir, "blank.png", opaque(10, 10));
    std::vector<std::size_t> seen_sizes;
    // The reader stays installed beyond this call and refers to the local seen_sizes, so it has to
    // be taken out again before the test ends.
    set_image_text_reader([&](std::string_view png) -> Result<std::vector<std::string>> {
        seen_sizes.push_back(png.size());
        if (!png.starts_with("\x89PNG"))
            return fail("not a PNG");
        // Only the 30 × 20 picture "holds" text.
        if (png.size() == encode_png(opaque(30, 20))->size())
            return std::vector<std::string> { "第一行", "second line" };
        // Spaces instead of an empty list: a reading of nothing but blanks must count as no text.
        return std::vector<std::string> { "  " };
    });
    // Five paths, but gone.png does not exist, so the reader is called four times.
    std::vector<AgentMessageRow> rows { image_row("old", { blank }), image_row("看看", { with_text, blank }),
        image_row("空白", { blank, (dir / "gone.png").string() }) };
    auto sent = to_wire_budget(rows, true);
    // Removed here and not at the end, because the last check needs to run without a reader.
    set_image_text_reader(nullptr);
    ASSERT_EQ(sent.size(), 3u);
    for (auto const& message : sent)
        EXPECT_TRUE(images_of(message).empty());
    // Every image-bearing message is read in this mode, not only the two newest.
    EXPECT_EQ(seen_sizes.size(), 4u);
    // blank.png sits in the same message but gets no heading, since nothing was read from it.
    EXPECT_EQ(text_of(sent[1]),
        "看看\n\n（重要：这张图**没有**发给模型，下面是本机 OCR "
        "从图里读出来的文字。你只看得到这些文字，看不到画面：不要描述"
        "构图、颜色、风格、画的是什么，也不要猜画面内容。用户问的是画面本身时，直接说你看不到画面、只读到了文字。）\n【"
        "with-text."
        "png】\n第一行\nsecond line");
    // The count of 2 includes the missing file.
    EXPECT_EQ(text_of(sent[2]),
        "空白\n\n（[附件] 里有 2 张图片，**没有**发给模型；本机 OCR "
        "也没从里面读出任何文字。所以画面是什么、图里写了什么，你两"
        "样都不知道。请如实告诉用户你看不到画面、也读不到里面的文字。）");

    // Without a reader every image reads as no text.
    sent = to_wire_budget(std::vector { image_row("看看", { with_text }) }, true);
    EXPECT_TRUE(text_of(sent[0]).find("本机 OCR 也没从里面读出任何文字") != std::string::npos);
}
TEST(Wire, JpegCutShortIsRefused)
{
    TempDir dir;
    auto jpeg = *encode_jpeg(opaque(256, 256), 85);
    // Even at 0.95 nearly all the picture data is there. Many JPEG decoders fill in a missing tail
    // and report success, so the cut has to be noticed separately.
    for (double part : { 0.2, 0.5, 0.8, 0.95 }) {
        write_file_atomic(dir / "c.jpg", jpeg.substr(0, std::size_t(jpeg.size() * part)));
        EXPECT_FALSE(decode_image_file(dir / "c.jpg")) << part;
    }
    // The end marker is two bytes long, so this leaves half of it.
    write_file_atomic(dir / "c.jpg", jpeg.substr(0, jpeg.size() - 1));
    EXPECT_FALSE(decode_image_file(dir / "c.jpg"));
    // Data after the end marker (a motion photo's video, say) does not spoil the picture.
    write_file_atomic(dir / "c.jpg", jpeg + std::string("\0\0ftypmp42 trailing video", 26));
    auto whole = decode_image_file(dir / "c.jpg");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->width, 256u);
}

TEST(Wire, RealJpegFilesReachTheirEnd)
{
    // Pictures Debian ships with its packages, made by other encoders than ours.
    std::vector<std::filesystem::path> samples;
    for (auto folder : { "/usr/share/doc/nodejs", "/usr/share/pixmaps", "/usr/share/backgrounds" }) {
        // Given an error code, the iterator for a folder that does not exist starts at its end
        // instead of throwing, so such a folder just adds no samples.
        std::error_code error;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
            auto extension = entry.path().extension().string();
            if (extension == ".jpg" || extension == ".jpeg")
                samples.push_back(entry.path());
        }
    }
    // With no samples the loop below would pass without checking anything, so the test reports
    // itself as skipped.
    if (samples.empty())
        GTEST_SKIP() << "no JPEG files installed";
    for (auto const& sample : samples) {
        // A JPEG with an embedded thumbnail holds another end marker near its front. On such a
        // file a bare search for the marker bytes would accept the shortened copy too.
        auto bytes = read_text(sample);
        EXPECT_TRUE(jpeg_reaches_end(bytes)) << sample;
        EXPECT_FALSE(jpeg_reaches_end(bytes.substr(0, bytes.size() * 3 / 4))) << sample;
        EXPECT_TRUE(decode_image_file(sample)) << sample;
    }
}
