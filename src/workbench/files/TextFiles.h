#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "platform/FileDialog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// The largest text the file browser edits: what reading cuts at, the longest text a save takes and the largest
// existing file a save may replace.
inline constexpr std::uint64_t TEXT_EDIT_LIMIT = 524288;
// Only this many leading bytes are searched for a NUL byte when telling text from binary.
inline constexpr std::size_t TEXT_SNIFF_BYTES = 8192;

struct TextFileView {
    std::string text;
    bool truncated { false };
    std::uint64_t bytes { 0 };
    std::optional<std::int64_t> modified;
};

struct TextFileSaved {
    std::uint64_t bytes { 0 };
    std::optional<std::int64_t> modified;
};

void to_json(Json& json, TextFileView const& view);
void to_json(Json& json, TextFileSaved const& saved);

// The beginning of a regular file as text (invalid UTF-8 replaced), refused when a NUL byte shows it is binary.
ErrorOr<TextFileView> files_read_text(std::string_view path);

// Replaces the content of an existing regular file of at most TEXT_EDIT_LIMIT bytes, refused when its modification
// time is no longer `expected_modified`. The file is replaced through a synced temporary sibling, so a crash leaves
// the old or the new text; a file with several hard links is written in place so its other names see the change.
ErrorOr<TextFileSaved> files_write_text(
    std::string_view path, std::string_view text, std::optional<std::int64_t> expected_modified);

// The folder dialog's prompt for a mode ("move", "copy", anything else opens) and language ("en", else Chinese).
std::string folder_prompt(std::optional<std::string> const& mode, std::optional<std::string> const& lang);

// Asks the user for a folder; its path without a trailing "/", or nothing when cancelled.
ErrorOr<std::optional<std::string>> files_pick_folder(
    Platform::FileDialog& dialog, std::optional<std::string> const& mode, std::optional<std::string> const& lang);

} // namespace Quill
