#pragma once

#include "common/Date.h"
#include "common/Result.h"
#include "platform/Paths.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Quill {

// Pictures of learning notes: files in "<Documents>/学习笔记/<scope>/媒体", never changed or removed afterwards,
// never written to the database.

inline constexpr std::size_t NOTE_IMAGE_MAX_BYTES = 16 * 1024 * 1024;

// The extension of a picture's file name, lower-cased in ASCII: what follows the last "." of the last path
// component, or "" when there is no dot or the only dot starts the component. Stores take png, jpg, jpeg, gif, webp
// and heic.
std::string picture_name_extension(std::string_view name);

// Stores the picture as "img-<local time>.<ext>" (the time as "%Y%m%d-%H%M%S-%3f"), or "-2", "-3" … before the
// extension when the name is taken; an existing entry is never replaced. The data is strict base64 (no data-URL
// head, no white space, canonical padding) of 1 byte to 16 MiB. The folder lies under the Documents folder, else
// the application's data folder. Answers the file's path; a write that fails part-way leaves no file.
Result<std::string> store_note_image(Platform::PathResolver const& paths, std::string_view scope, std::string_view name,
    std::string_view data_base64, CivilDateTime const& local_time);

} // namespace Quill
