#pragma once

// The ground of every command test: a temporary folder holding the scope's migrated database (and its documents
// folder), the managed MailState pointing at it, a registry with the chosen features' commands, and helpers that
// call them through the test bridge exactly as the interface does.

#include "lib/TestBridge.h"
#include "storage/Database.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

class CommandFixture : public ::testing::Test {
public:
    using RegisterCommands = void (*)(CommandRegistry&);

protected:
    // `features`: the registration functions of the features under test, called in order by SetUp.
    explicit CommandFixture(std::initializer_list<RegisterCommands> features)
        : m_features(features)
    {
    }

    // Migrates the database, manages MailState, registers the features and clears the sync-dirty flag.
    void SetUp() override;

    // An unguarded read-write connection to the test's database, for arranging and inspecting rows.
    Connection raw() const;
    // The first column of the first row of `sql` as an integer.
    std::int64_t scalar(std::string const& sql) const;
    // The answer of a call that must succeed (a failure fails the test and answers null).
    Json call(std::string_view name, Json arguments = Json::object());
    // The error text of a call that must fail (a success fails the test and answers the empty text).
    std::string refusal(std::string_view name, Json arguments = Json::object());

    TempDir dir;
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };

private:
    std::vector<RegisterCommands> m_features;
};

} // namespace Quill::Testing
