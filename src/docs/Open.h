#pragma once

#include "common/Error.h"
#include "platform/Opener.h"

#include <string_view>

namespace Quill {

// Opens an item with the desktop's default application, or shows it in the file manager when `reveal` is set. The
// path is expanded with `expand_user_path` and resolved to its real path first; one that does not exist is refused
// with "路径不存在，无法打开".
ErrorOr<void> reveal_in_finder(Platform::Opener& opener, std::string_view path, bool reveal);

} // namespace Quill
