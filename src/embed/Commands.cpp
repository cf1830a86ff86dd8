/*
 * Connects the effect overlays and embedded views to the application. embed_feature puts the
 * options and overlays into the app as managed states, and embed_fx_show looks the overlays up
 * there on each call.
 */
#include "embed/Commands.h"

#include "lib/OnMain.h"

namespace Quill {

void register_embed_commands(CommandRegistry& registry)
{
    registry.add_sync("embed_fx_show", { "kind", "thumb", "title", "note", "mode" },
        [](std::string kind, std::string thumb, std::string title, std::string note, std::string mode,
            App& app) -> Result<void> {
            auto overlays = app.state<Embed::FxOverlays>();
            if (!overlays)
                return fail("找不到可以画特效的窗口");
            auto payload = Embed::drop_fx_payload(
                std::move(kind), std::move(thumb), std::move(title), std::move(note), std::move(mode));
            // The lambda borrows `payload` and `overlays` from this frame, so it must have
            // finished by the time on_main returns.
            return on_main(app, [&] { return overlays->show_drop_fx(payload, std::nullopt); });
        });
    Embed::register_embed_view_commands(registry);
}

Feature embed_feature(Embed::FxOverlaysOptions options, Embed::EmbedViewOptions views)
{
    // The options are captured by value, since the parameters are gone when register_states runs.
    return {
        .name = "embed",
        .register_commands = register_embed_commands,
        .register_states =
            [options, views](App& app) {
                app.manage<Embed::EmbedViewOptions>(std::make_shared<Embed::EmbedViewOptions>(views));
                auto overlays = Embed::FxOverlays::create(app, options);
                app.manage<Embed::FxOverlays>(overlays);
                // The same object under a second type, so both lookups reach one set of overlays.
                app.manage<Embed::DownloadOverlays>(overlays);
            },
    };
}

} // namespace Quill
