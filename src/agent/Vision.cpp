#include "agent/Vision.h"

#include "common/Crypto.h"
#include "common/Unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

namespace Quill {

namespace {

std::string file_name_of(std::string const& path)
{
    auto name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

// Counts characters, not tokens or bytes. A long tool result is charged at its shortened length,
// notice included, because that is what gets sent; image data and text read from images are not
// charged.
std::size_t row_cost(AgentMessageRow const& row)
{
    std::size_t cost = 0;
    if (row.role == "tool") {
        auto count = scalar_count(row.content);
        cost = count > WIRE_TOOL_CLAMP_OVER ? scalar_count(clamp_text_middle(row.content)) : count;
    } else {
        cost = scalar_count(row.content);
    }
    if (row.tool_args)
        cost += scalar_count(*row.tool_args);
    return cost + scalar_count(row.reasoning);
}

Wire user_message(std::string text, std::vector<WireImage> images = {})
{
    return Wire { Wire::User { std::move(text), std::move(images) } };
}

std::string text_only_user_text(AgentMessageRow const& row)
{
    std::vector<std::string> entries;
    auto count = std::min(row.images.size(), WIRE_IMAGES_PER_MESSAGE);
    for (std::size_t i = 0; i < count; ++i) {
        auto image = decode_image_file(row.images[i]);
        if (!image)
            continue;
        auto png = encode_image_to_vec(*image);
        if (!png)
            continue;
        auto lines = read_image_text(*png);
        if (!lines)
            continue;
        std::string text;
        for (auto const& line : *lines) {
            if (!text.empty())
                text += '\n';
            text += line;
        }
        // An image whose text is only blanks counts as having none, so it cannot select the note
        // that promises readable text.
        if (trim_white_space(text).empty())
            continue;
        entries.push_back(fmt::format("【{}】\n{}", file_name_of(row.images[i]), text));
    }
    std::string note;
    if (!entries.empty()) {
        note = "（重要：这张图**没有**发给模型，下面是本机 OCR "
               "从图里读出来的文字。你只看得到这些文字，看不到画面：不要描述"
               "构图、颜色、风格、画的是什么，也不要猜画面内容。用户问的是画面本身时，直接说你看不到画面、只读到了文字"
               "。）\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                note += "\n\n";
            note += entries[i];
        }
    } else {
        note = fmt::format(
            "（[附件] 里有 {} 张图片，**没有**发给模型；本机 OCR 也没从里面读出任何文字。所以画面是什么、图"
            "里写了什么，你两样都不知道。请如实告诉用户你看不到画面、也读不到里面的文字。）",
            row.images.size());
    }
    return fmt::format("{}\n\n{}", row.content, note);
}

Wire vision_user_message(AgentMessageRow const& row)
{
    std::vector<WireImage> images;
    std::size_t total = 0;
    auto attempts = std::min(row.images.size(), WIRE_IMAGES_PER_MESSAGE);
    for (std::size_t i = 0; i < attempts; ++i) {
        auto image = prepare_wire_image(row.images[i]);
        if (!image)
            continue;
        // The size is added before the test, so the image that crosses the budget is left out and
        // ends the loop; later images are not tried even if they are smaller. An unreadable image
        // is merely skipped.
        total += image->data.size();
        if (total > WIRE_IMAGE_BASE64_BUDGET)
            break;
        images.push_back(std::move(*image));
    }
    auto total_count = row.images.size();
    auto sent = images.size();
    // With three images and an unreadable second one, the first and third are sent and the note
    // says 2 of 3. The note is omitted only when the counts match.
    if (sent == total_count)
        return user_message(row.content, std::move(images));
    if (sent > 0) {
        return user_message(
            fmt::format("{}\n\n（这条消息里的 {} 张图片只有 {} 张真正发出去了，其余几张没读出来（文件坏了、"
                        "或合计体积太大）。你没看到的那几张不要描述、也不要猜。）",
                row.content, total_count, sent),
            std::move(images));
    }
    return user_message(
        fmt::format("{}\n\n（[附件] 里的 {} 张图片这一轮没能读出来，本机文件可能已经被移走或删除。你看不到"
                    "它们的内容。如果用户问的是图里的东西，如实说读不到，并建议他重新发一次；不要凭文件"
                    "名猜画面。）",
            row.content, total_count));
}

// Calls of the last assistant message that no tool row has answered yet.
struct OpenCalls {
    std::vector<StoredCall> calls;

    void answer(std::optional<std::string> const& call_id)
    {
        if (!call_id)
            return;
        auto found
            = std::find_if(calls.begin(), calls.end(), [&](StoredCall const& call) { return call.id == *call_id; });
        if (found != calls.end())
            calls.erase(found);
    }

    // Writes a substitute result for each call still open and empties the list, so a second call
    // in a row adds nothing.
    void close_into(std::vector<Wire>& out)
    {
        for (auto& call : calls)
            out.push_back(
                Wire { Wire::Tool { std::move(call.id), std::move(call.name), std::string(UNANSWERED_CALL_TEXT) } });
        calls.clear();
    }
};

} // namespace

std::string clamp_text_middle(std::string_view text)
{
    auto count = scalar_count(text);
    if (count <= WIRE_TOOL_CLAMP_OVER)
        return std::string(text);
    // Offsets are looked up by character, so neither cut falls inside a UTF-8 sequence. The sizes
    // are unsigned: head and tail together must not exceed the clamp threshold, or the omitted
    // count would wrap.
    auto head_end = byte_offset_of_scalar(text, WIRE_TOOL_CLAMP_HEAD);
    auto tail_start = byte_offset_of_scalar(text, count - WIRE_TOOL_CLAMP_TAIL);
    return fmt::format(
        "{}\n\n…（这条工具结果共 {} 字符，中间 {} 字符这次没有带上。需要那部分内容时，请让用户缩小范围再查一次，"
        "不要凭这里猜。）…\n\n{}",
        text.substr(0, head_end), count, count - WIRE_TOOL_CLAMP_HEAD - WIRE_TOOL_CLAMP_TAIL, text.substr(tail_start));
}

Result<WireImage> prepare_wire_image(std::string const& path)
{
    auto image = TRY(decode_image_fitting(path, WIRE_IMAGE_LONG_EDGE, IMAGE_PIXEL_BUDGET));
    // JPEG has no alpha channel, so an image with transparency goes out as PNG and the others as
    // the usually smaller JPEG.
    if (has_transparency(image)) {
        auto png = TRY(encode_image_to_vec(image));
        return WireImage { "image/png", base64_encode(png) };
    }
    auto jpeg = TRY(encode_jpeg(image, WIRE_JPEG_QUALITY));
    return WireImage { "image/jpeg", base64_encode(jpeg) };
}

std::vector<Wire> prepare_vision_messages(std::span<AgentMessageRow const> rows, bool text_only)
{
    std::vector<std::size_t> image_rows;
    // Searches from the end, so the newest user messages with images win the limited places. The
    // loop tests i before lowering it, which lets an unsigned index reach 0 without wrapping.
    for (std::size_t i = rows.size(); i-- > 0 && image_rows.size() < WIRE_IMAGE_MESSAGES;) {
        if (rows[i].role == "user" && !rows[i].images.empty())
            image_rows.push_back(i);
    }
    auto sends_images
        = [&](std::size_t index) { return std::find(image_rows.begin(), image_rows.end(), index) != image_rows.end(); };

    std::vector<Wire> out;
    out.reserve(rows.size());
    OpenCalls open;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        if (row.role == "tool") {
            open.answer(row.call_id);
            if (row.tool_status && *row.tool_status == "pending")
                continue;
            out.push_back(Wire {
                Wire::Tool { row.call_id.value_or(""), row.tool_name.value_or(""), clamp_text_middle(row.content) } });
            continue;
        }
        if (row.role != "user" && row.role != "assistant") {
            std::fprintf(stderr, "[agent] 忽略未知角色的消息：%s\n", row.role.c_str());
            // Skipped before the open calls are closed, so a tool row after this one can still
            // answer its call.
            continue;
        }
        // Chat interfaces with tool calls expect results before the next user or assistant
        // message, so calls left open are closed here, ahead of the new message.
        open.close_into(out);
        if (row.role == "assistant") {
            out.push_back(Wire { Wire::Assistant { row.content, row.calls, row.reasoning } });
            // Set only after the previous calls were closed; the other way round, these new calls
            // would at once be marked unanswered.
            open.calls = row.calls;
        } else if (row.images.empty()) {
            out.push_back(user_message(row.content));
        } else if (text_only) {
            out.push_back(user_message(text_only_user_text(row)));
        } else if (sends_images(i)) {
            out.push_back(vision_user_message(row));
        } else {
            out.push_back(
                user_message(fmt::format("{}\n\n（这段历史里有 {} 张图片，但它们在前几轮，这一轮没有重新发送，你此"
                                         "刻看不到画面，只有上面那句里的路径。如果用户问的是图里的东西，说清「这"
                                         "一轮没有重新带图」，并请他把图再贴一次；不要凭文件名猜画面。）",
                    row.content, row.images.size())));
        }
    }
    open.close_into(out);
    return out;
}

std::vector<Wire> to_wire_budget(std::span<AgentMessageRow const> rows, bool text_only)
{
    if (rows.empty())
        return {};
    std::size_t total = 0;
    for (std::size_t k = rows.size(); k-- > 0;) {
        total += row_cost(rows[k]);
        // The newest row is kept whatever it costs. With a budget of 100 and costs of 40, 50 and
        // 30 from the end, the third row brings the total to 120 and triggers the cut.
        if (k == rows.size() - 1 || total <= WIRE_HISTORY_BUDGET)
            continue;
        // Moves back to a user row so that the kept part does not begin with a tool result cut off
        // from its call; this may exceed the budget. If the cut falls at k = 3 and the nearest
        // user row is 2, rows 2 onwards are kept and the note reports 2 archived. With no user row
        // from 1 to k + 1, the whole history is sent.
        for (std::size_t j = k + 1; j >= 1; --j) {
            if (rows[j].role != "user")
                continue;
            std::vector<Wire> out;
            out.push_back(
                user_message(fmt::format("（更早的 {} 条消息已归档在本机历史里，这次只带上了后面这一段。如果需要"
                                         "更早的细节，可以让用户到「历史」里查看。）",
                    j)));
            auto kept = prepare_vision_messages(rows.subspan(j), text_only);
            std::move(kept.begin(), kept.end(), std::back_inserter(out));
            return out;
        }
        break;
    }
    return prepare_vision_messages(rows, text_only);
}

} // namespace Quill
