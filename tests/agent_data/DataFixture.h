#pragma once

// The ground of the data tool tests: a migrated database, a signed-in scope, a temporary home, the tool bodies
// registered with the given options, and helpers that fill the stores through their own functions.

#include "agent/Tools.h"
#include "agent/data/DataTools.h"
#include "data_scope/DataScope.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>

namespace Quill::Testing {

class DataFixture : public CommandFixture {
protected:
    DataFixture()
        : CommandFixture({})
    {
    }
    explicit DataFixture(std::initializer_list<RegisterCommands> features)
        : CommandFixture(features)
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
        register_tools({});
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    void register_tools(DataToolOptions const& options)
    {
        register_data_agent_tools(options);
        register_flow_agent_tools(options);
    }

    ToolOutcome run(std::string_view name, Json const& arguments = Json::object())
    {
        return dispatch_agent_tool(*handle, name, arguments.dump());
    }
    // The text of a run that must succeed.
    std::string text(std::string_view name, Json const& arguments = Json::object())
    {
        auto outcome = run(name, arguments);
        EXPECT_TRUE(outcome.ok) << outcome.text;
        return outcome.text;
    }
    // The text of a run that must fail.
    std::string failure(std::string_view name, Json const& arguments = Json::object())
    {
        auto outcome = run(name, arguments);
        EXPECT_FALSE(outcome.ok) << outcome.text;
        return outcome.text;
    }

    ScopedHome home;
};

} // namespace Quill::Testing
