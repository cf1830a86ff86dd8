#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Quill {

// The short labels every assistant tool writes into its answers. Characters are Unicode scalar values; times are
// local to the process's time zone.

// "1023 B", "2 KB", "5.0 MB", "1.25 GB": bytes below 1024 as they are, then whole kilobytes, megabytes with one
// decimal and gigabytes with two (binary units, rounded by the formatter).
std::string size_label(std::uint64_t bytes);

// The local date and time of Unix milliseconds as "%Y-%m-%d %H:%M", or "时间无效".
std::string time_label(std::int64_t unix_ms);

// The local date of Unix milliseconds as "%Y-%m-%d", or "日期无效".
std::string date_label(std::int64_t unix_ms);

// The Chinese name of a place key ("home", "desktop", … "volume"); "其它位置" for any other key.
std::string_view place_label(std::string_view key);

// A note or snippet as one preview: trimmed, its first 160 characters, "…" when cut.
std::string body_preview(std::string_view text);

} // namespace Quill
