#pragma once

#include "common/Result.h"
#include "platform/Opener.h"

#include <string>

namespace Quill {

// Checks a target for its kind and hands it to the desktop. Kinds, compared exactly: "url" (an absolute http or
// https URL, opened as parsed), "file" (an existing path, opened as the file:// URI of its canonical path, so a
// name beginning with "-" is never an option) and "app" (the same, started as an application when it is a desktop
// entry). Returns once the desktop has started the application.
Result<void> sites_open_url_in_browser(Platform::Opener& opener, std::string const& kind, std::string const& target);

} // namespace Quill
