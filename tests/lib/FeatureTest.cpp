/*
 * Checks how the hooks of a feature list are combined for one application. A feature carries
 * optional callables: registration walks the list and calls those that are set, and the window
 * hooks are folded into a single function that answers Keep if any feature does. The hooks here
 * record their calls in locals captured by reference, so the lists must not be used after those
 * locals are gone.
 */
#include "lib/Feature.h"

#include <gtest/gtest.h>

using namespace Quill;

namespace {

struct First {
    int value { 1 };
};
struct Second {
    int value { 2 };
};

} // namespace

TEST(Feature, CommandsAndStatesComeFromEveryFeatureThatHasThemInListOrder)
{
    std::vector<std::string> order;
    // The middle feature sets no hook, so both registration passes must step over it instead of
    // calling an empty callable.
    FeatureList features(3);
    features[0].register_commands = [&](CommandRegistry& registry) {
        order.push_back("commands 0");
        registry.add_sync("first_ping", {}, []() -> Result<void> { return {}; });
    };
    features[0].register_states = [&](App& app) {
        order.push_back("states 0");
        app.manage(std::make_shared<First>());
    };
    features[2].register_commands = [&](CommandRegistry& registry) {
        order.push_back("commands 2");
        registry.add_async("second_ping", {}, []() -> Result<void> { return {}; });
    };
    features[2].register_states = [&](App& app) {
        order.push_back("states 2");
        app.manage(std::make_shared<Second>());
    };
    CommandRegistry registry;
    App app;
    register_feature_commands(registry, features);
    register_feature_states(app, features);
    EXPECT_EQ(order, (std::vector<std::string> { "commands 0", "commands 2", "states 0", "states 2" }));
    EXPECT_EQ(registry.kind_of("first_ping"), CommandKind::Sync);
    EXPECT_EQ(registry.kind_of("second_ping"), CommandKind::Async);
    EXPECT_TRUE(app.state<First>());
    EXPECT_TRUE(app.state<Second>());
}

TEST(Feature, AWindowIsKeptWhenAnyFeatureKeepsIt)
{
    using Platform::CloseDecision;
    App app;
    Platform::WindowEvent close { "main", Platform::WindowEventKind::CloseRequested };
    // With no window hook in the list the result itself is empty, so a caller has to test it
    // before calling.
    EXPECT_FALSE(window_events_of(FeatureList(2)));
    struct Case {
        CloseDecision first;
        CloseDecision second;
        CloseDecision expected;
    };
    Case const cases[] = {
        { CloseDecision::Close, CloseDecision::Close, CloseDecision::Close },
        { CloseDecision::Keep, CloseDecision::Close, CloseDecision::Keep },
        { CloseDecision::Close, CloseDecision::Keep, CloseDecision::Keep },
    };
    for (auto const& each : cases) {
        // Counted afresh for each row: in the second row the first answer is already Keep, and a
        // fold that stopped there would leave the count at 1.
        int asked = 0;
        FeatureList features(2);
        features[0].window_events = [&](App&, Platform::WindowEvent const&) { return ++asked, each.first; };
        features[1].window_events = [&](App&, Platform::WindowEvent const&) { return ++asked, each.second; };
        EXPECT_EQ(window_events_of(features)(app, close), each.expected);
        EXPECT_EQ(asked, 2); // every feature sees the event
    }
}
