/*
 * Merges the optional hooks of a feature list: commands and states are registered at once, while
 * window hooks are combined into one function for later calls.
 */
#include "lib/Feature.h"

namespace Quill {

void register_feature_commands(CommandRegistry& registry, FeatureList const& features)
{
    for (auto const& feature : features) {
        if (feature.register_commands)
            feature.register_commands(registry);
    }
}

void register_feature_states(App& app, FeatureList const& features)
{
    for (auto const& feature : features) {
        if (feature.register_states)
            feature.register_states(app);
    }
}

WindowEventHook window_events_of(FeatureList const& features)
{
    std::vector<WindowEventHook> hooks;
    for (auto const& feature : features) {
        if (feature.window_events)
            hooks.push_back(feature.window_events);
    }
    // Without hooks the result is an empty function, which a caller must test before calling.
    if (hooks.empty())
        return {};
    // The hooks are copied, so the list need not outlive the result. Keep does not end the loop:
    // Close, Keep, Close gives Keep after all three ran.
    return [hooks = std::move(hooks)](App& app, Platform::WindowEvent const& event) {
        auto decision = Platform::CloseDecision::Close;
        for (auto const& hook : hooks) {
            if (hook(app, event) == Platform::CloseDecision::Keep)
                decision = Platform::CloseDecision::Keep;
        }
        return decision;
    };
}

} // namespace Quill
