#pragma once

// The assistant's page reader: one public page, at most two page-level jumps, its text to at most 8000
// characters.

#include "agent/Records.h"
#include "agent/Tools.h"
#include "storage/Database.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

inline constexpr std::string_view WEB_FETCH_USER_AGENT = "velmorune/0.1 (+agent web_fetch)";
inline constexpr std::size_t WEB_FETCH_DECLARED_LIMIT = 4'000'000;
inline constexpr std::size_t WEB_PAGE_READ_LIMIT = 2'000'000;
inline constexpr std::size_t WEB_FETCH_TEXT_LIMIT = 8000;
inline constexpr std::string_view WEB_SWITCH_OFF_TEXT
    = "联网功能是关着的。请让用户先在 AI 栏点开「联网」开关，再试一次。";
inline constexpr std::string_view WEB_PRIVATE_TEXT = "本机与内网地址不允许抓取（这不是公开网页）。";

ToolOutcome run_web_fetch(DbHandle const& handle, std::string_view url);

// Whether a `web_fetch` call waits for the user's Allow. Its address, without the "http://" or "https://" in front
// and a trailing "/", goes out at once only when it appears in what the person wrote in the thread, or is one of
// the result addresses its web searches returned. An address the model put together — say from notes it just
// read — could carry them out in its query, so only an address someone else gave goes out at once; a search's
// answer repeats the query the model chose, so the rest of that answer gives nothing. A call that fetches nothing
// (no address, not http or https) does not wait: the tool refuses it.
bool web_fetch_needs_confirm(std::string_view arguments, TurnGivenTexts const& given);

} // namespace Quill
