#pragma once

#include "embed/Overlays.h"
#include "lib/CommandRegistry.h"
#include "lib/Feature.h"

namespace Quill {

// embed_fx_show (synchronous).
void register_embed_commands(CommandRegistry& registry);

// The overlay windows: the command, and the overlays as a managed state (Embed::FxOverlays, also reachable as
// Embed::DownloadOverlays for download tasks).
Feature embed_feature(Embed::FxOverlaysOptions options = {});

} // namespace Quill
