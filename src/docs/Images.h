#pragma once

#include "common/Result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// An image pasted or dropped into the editor, kept as a file below the documents root in "媒体/<scope>". The name
// only lends its extension (png, jpg, jpeg or webp; anything else is png); the payload is a data URL or bare,
// strictly checked base64.

// The extension an image of this name is stored under.
std::string image_extension_of(std::string_view name);

// Decodes and writes the image as "img-<now>.<ext>" in `relative_folder` below `root`, the documents' own folder
// (created when missing, never through a link below the root's parent); a name taken already, even
// in the same millisecond, moves on to "img-<now>-2.<ext>", "-3" and so on. Nothing is written on a refusal.
// Answers the file's full path as text.
Result<std::string> save_document_image(std::filesystem::path const& root, std::filesystem::path const& relative_folder,
    std::string_view name, std::string_view data_base64, std::int64_t now);

} // namespace Quill
