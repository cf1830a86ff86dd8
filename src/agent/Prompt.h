#pragma once

#include "context/Context.h"
#include "storage/Database.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The system prompt of an assistant turn, in English ("en") or Chinese (anything else): the base text, the fenced
// context section, the open-file section, the memory section and the web rule, in that order.

inline constexpr std::size_t PROMPT_CONTEXT_MAX_CHARS = 4000;
inline constexpr std::size_t PROMPT_MEMORY_MAX_CHARS = 2400;
inline constexpr std::string_view CONTEXT_OPEN_MARKER = "<<<QUILLSTRAND_CONTEXT";
inline constexpr std::string_view CONTEXT_CLOSE_MARKER = "QUILLSTRAND_CONTEXT>>>";

struct SystemPromptInput {
    // "en" or "zh".
    std::string_view language;
    bool web_enabled { false };
    std::optional<CapturedContext> context;
    // The file open in the editor.
    std::optional<std::string> scope;
};

// Never fails: memories that cannot be read only leave their section out ("[agent] 读取记忆失败：…" when the query
// fails).
std::string build_agent_system_prompt(DbHandle const& handle, SystemPromptInput const& input);
// The same on a connection the caller holds open.
std::string build_agent_system_prompt(Connection const& connection, SystemPromptInput const& input);

// "QUILLSTRAND_CONTEXT" becomes "QUILLSTRAND-CONTEXT", then each line feed and carriage return a blank, so a value
// taken from the user's data can neither close the fence nor start a line of its own.
std::string neutralize_context_markers(std::string_view text);

// The first `count` scalar values.
std::string cut_to_chars(std::string_view text, std::size_t count);

// The fenced block's lines, before the length limit.
std::string render_context_block(CapturedContext const& context, bool english);

} // namespace Quill
