#include "app/CommandModules.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <map>

using namespace Quill;

// Every registered command must be one of the interface's known names, with the kind the interface expects.
TEST(CommandList, RegisteredCommandsAreKnownWithTheirKind)
{
    auto text = Testing::read_text(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/lib/data/command_names.txt");
    std::map<std::string, std::string> known;
    std::istringstream lines(text);
    std::string name, kind;
    while (lines >> name >> kind)
        known[name] = kind;
    ASSERT_EQ(known.size(), 329u);

    CommandRegistry registry;
    register_feature_commands(registry, application_features());
    for (auto const& [registered, registered_kind] : registry.list()) {
        auto found = known.find(std::string(registered));
        ASSERT_NE(found, known.end()) << registered << " is not a known command";
        EXPECT_EQ(found->second, registered_kind == CommandKind::Sync ? "sync" : "async") << registered;
    }
    std::printf("[commands] %zu of %zu commands built\n", registry.size(), known.size());
}
