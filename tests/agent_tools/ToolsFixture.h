#pragma once

// The ground of the tool tests: a migrated database, a temporary home holding the usual user folders (no Music) and
// a folder of mount points, the tools registered against a recording opener and a fixed clock, and a recorder of
// the events the file tool emits.

#include "agent/Tools.h"
#include "agent/TurnState.h"
#include "agent/tools/AgentTools.h"
#include "support/CommandFixture.h"
#include "workbench/Commands.h"

#include <gtest/gtest.h>
#include <mutex>

namespace Quill::Testing {

class ToolsFixture : public CommandFixture {
protected:
    ToolsFixture()
        : CommandFixture({ register_workbench_commands })
    {
    }
    explicit ToolsFixture(std::initializer_list<RegisterCommands> features)
        : CommandFixture(features)
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        for (auto name : { "Desktop", "Downloads", "Documents", "Pictures", "Movies" })
            std::filesystem::create_directories(home.home() / name);
        std::filesystem::create_directories(mounts / "USB");
        opener = std::make_shared<Platform::RecordingOpener>();
        register_workbench_agent_tools(
            { .opener = opener, .volumes = { .roots = { mounts } }, .clock = [this] { return now; } });
        register_document_agent_tools();
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(events_lock);
            events.emplace_back(std::string(event), payload);
        });
    }
    void TearDown() override { remove_fileop_emitter(); }

    ToolOutcome run(std::string_view name, Json const& arguments = Json::object())
    {
        return dispatch_agent_tool(*handle, name, arguments.dump());
    }
    ToolOutcome run_text(std::string_view name, std::string_view arguments)
    {
        return dispatch_agent_tool(*handle, name, arguments);
    }
    std::filesystem::path downloads() const { return home.home() / "Downloads"; }

    ScopedHome home;
    TempDir media;
    std::filesystem::path mounts { media.path() / "media" };
    std::shared_ptr<Platform::RecordingOpener> opener;
    std::int64_t now { 0 };
    std::mutex events_lock;
    std::vector<std::pair<std::string, Json>> events;
};

} // namespace Quill::Testing
