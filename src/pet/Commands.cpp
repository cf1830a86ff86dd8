/*
 * Binds the pet commands to the functions that carry them out, and bundles that registration with
 * an early self-check and a window event handler into one feature. The command handlers keep no
 * state of their own: they pass the App and any arguments straight on. Those declared to return
 * nothing end with an empty success.
 */
#include "pet/Commands.h"

#include "lib/AppSetup.h"
#include "pet/Pet.h"

namespace Quill {

void register_pet_commands(CommandRegistry& registry)
{
    registry.add_async("pet_show", {}, [](App& app) { return pet_window_show(app); });
    registry.add_sync("pet_hide", {}, [](App& app) -> Result<void> {
        pet_window_hide(app);
        return {};
    });
    registry.add_async("pet_toggle", {}, [](App& app) -> Result<bool> { return pet_window_toggle(app); });
    registry.add_sync("pet_visible", {}, [](App& app) -> Result<bool> { return pet_window_visible(app); });
    registry.add_async("pet_chat_toggle", {}, [](App& app) { return bubble_toggle(app); });
    registry.add_sync("pet_chat_close", {}, [](App& app) -> Result<void> {
        bubble_close(app);
        return {};
    });
    // The listed names pair with the lambda's parameters in order, with App last. A missing
    // threadId is passed on as an empty optional, not refused here.
    registry.add_async(
        "pet_open_agent", { "threadId" }, [](std::optional<std::string> thread_id, App& app) -> Result<void> {
            pet_open_agent_emit(app, std::move(thread_id));
            return {};
        });
    registry.add_sync("pet_context_menu", {}, [](App& app) { return pet_context_menu(app); });
    registry.add_sync("pet_set_chat_owner", { "main" }, [](bool main, App& app) -> Result<void> {
        pet_set_chat_owner(app, main);
        return {};
    });
    registry.add_sync("pet_preview", { "state" }, [](std::string state, App& app) { return pet_preview(app, state); });
}

Feature pet_feature(PetOptions options)
{
    // The self-check may run after pet_feature has returned, so options is copied into both
    // closures; app is captured by reference and must outlive the spawned work.
    return {
        .name = "pet",
        .register_commands = register_pet_commands,
        .start_early
        = [options](
              App& app) { spawn_or_abort({}, [&app, options] { pet_self_check(app, options.self_check_delay); }); },
        .window_events =
            [](App& app, Platform::WindowEvent const& event) {
                // Moves of other windows, or without a position, are passed over.
                if (event.label == PET_LABEL && event.kind == Platform::WindowEventKind::Moved && event.position)
                    pet_window_moved(app, { event.position->x, event.position->y }, std::chrono::steady_clock::now());
                // Returned for every event, so this handler never asks to keep a window open.
                return Platform::CloseDecision::Close;
            },
    };
}

} // namespace Quill
