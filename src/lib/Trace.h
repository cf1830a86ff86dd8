#pragma once

#include "platform/Paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// "record-trace.log" in the application config folder (created when missing), or nothing when that folder cannot
// be resolved.
std::optional<std::filesystem::path> trace_log_path(Platform::PathResolver const& paths);

// "+", the seconds since the first call on the monotonic clock right-aligned in eight characters with three
// decimals, "s": the first call gives "+   0.000s".
std::string trace_timestamp();

// Appends bytes, creating the file when missing; never follows a symbolic link; every failure is ignored.
void file_append_bytes(std::filesystem::path const& path, std::string_view bytes);

// One trace line: the timestamp, a blank, the message, a line feed.
void trace_append(Platform::PathResolver const& paths, std::string_view message);

}
