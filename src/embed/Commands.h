#pragma once

#include "embed/Overlays.h"
#include "embed/Views.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// embed_fx_show (synchronous) and the ten commands of the embedded views.
void register_embed_commands(CommandRegistry& registry);

// The overlay windows and the embedded views: the commands, the overlays as a managed state (Embed::FxOverlays, also
// reachable as Embed::DownloadOverlays for download tasks) and the views' options (Embed::EmbedViewOptions).
Feature embed_feature(Embed::FxOverlaysOptions options = {}, Embed::EmbedViewOptions views = {});

} // namespace Quill
