#pragma once

namespace Quill {

// The interface language as the shell last set it: Chinese until the interface reports an English locale. Read
// by the parts of the core that answer in the interface's language.
bool ui_english();
void set_ui_english(bool english);

} // namespace Quill
