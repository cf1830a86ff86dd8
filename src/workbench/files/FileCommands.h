#pragma once

#include "lib/App.h"
#include "lib/CommandRegistry.h"

namespace Quill {

// The file browser's thirteen commands: file operations, listing and places, opening, text editing and the folder
// picker. They need no database and no signed-in account. They take the Trash, the opener and the file dialog as
// managed states; `register_file_states` installs the desktop's real Trash and opener.
void register_file_commands(CommandRegistry& registry);
void register_file_states(App& app);

} // namespace Quill
