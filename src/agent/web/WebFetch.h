#pragma once

// The assistant's page reader: one public page, at most two page-level jumps, its text to at most 8000
// characters.

#include "agent/Records.h"
#include "storage/Database.h"

#include <cstddef>
#include <string_view>

namespace Quill {

inline constexpr std::string_view WEB_FETCH_USER_AGENT = "velmorune/0.1 (+agent web_fetch)";
inline constexpr std::size_t WEB_FETCH_DECLARED_LIMIT = 4'000'000;
inline constexpr std::size_t WEB_PAGE_READ_LIMIT = 2'000'000;
inline constexpr std::size_t WEB_FETCH_TEXT_LIMIT = 8000;
inline constexpr std::string_view WEB_SWITCH_OFF_TEXT
    = "联网功能是关着的。请让用户先在 AI 栏点开「联网」开关，再试一次。";
inline constexpr std::string_view WEB_PRIVATE_TEXT = "本机与内网地址不允许抓取（这不是公开网页）。";

ToolOutcome run_web_fetch(DbHandle const& handle, std::string_view url);

} // namespace Quill
