#pragma once

#include "agent/Records.h"
#include "ai/Chat.h"
#include "common/Result.h"
#include "image/Image.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The stored history of a thread as the provider-neutral messages of one model request: kept within a character
// budget by dropping its oldest part at a user message, long tool results shortened in the middle, tool rows that
// wait for confirmation left out, and the images of user messages read, scaled and encoded now (or, in text-only
// mode, replaced by the text that text recognition reads from them). Stored rows are never changed.

inline constexpr std::size_t WIRE_HISTORY_BUDGET = 24000;
inline constexpr std::size_t WIRE_TOOL_CLAMP_OVER = 6000;
inline constexpr std::size_t WIRE_TOOL_CLAMP_HEAD = 4000;
inline constexpr std::size_t WIRE_TOOL_CLAMP_TAIL = 1500;
inline constexpr std::size_t WIRE_IMAGE_MESSAGES = 2;
inline constexpr std::size_t WIRE_IMAGES_PER_MESSAGE = 4;
inline constexpr std::uint32_t WIRE_IMAGE_LONG_EDGE = 1568;
inline constexpr std::size_t WIRE_IMAGE_BASE64_BUDGET = 8 * 1024 * 1024;
inline constexpr int WIRE_JPEG_QUALITY = 85;

// The text of the tool message added for a call that has no tool row (the program ended between the reply and its
// results): both request formats demand one result per call.
inline constexpr std::string_view UNANSWERED_CALL_TEXT = "这个调用没有完成，结果已丢失（程序可能中途退出）。";

// Never fails; an empty history gives an empty list.
std::vector<Wire> to_wire_budget(std::span<AgentMessageRow const> rows, bool text_only);
std::vector<Wire> prepare_vision_messages(std::span<AgentMessageRow const> rows, bool text_only);

// Texts over 6000 characters become the first 4000, a note of what was left out, and the last 1500.
std::string clamp_text_middle(std::string_view text);

// One attached image made ready to send: decoded within the pixel budget, its long edge brought to 1568 by
// Lanczos-3, PNG when any pixel is not opaque, else JPEG of quality 85.
Result<WireImage> prepare_wire_image(std::string const& path);

} // namespace Quill
