#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

#include <chrono>

namespace Quill {

struct PetOptions {
    // How long after setup the self-check looks at the pet window. Default: 4 s.
    std::chrono::milliseconds self_check_delay { std::chrono::seconds(4) };
};

// pet_show, pet_hide, pet_toggle, pet_visible, pet_chat_toggle, pet_chat_close, pet_open_agent, pet_context_menu,
// pet_set_chat_owner, pet_preview.
void register_pet_commands(CommandRegistry& registry);

// The commands, the pet's move handling and its start-up self-check.
Feature pet_feature(PetOptions options = {});

} // namespace Quill
