#pragma once

// The ground of the learning tests: the learning commands on a migrated database in a signed-in scope, with a clock
// the test sets.

#include "common/Json.h"
#include "support/CommandFixture.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Quill::Testing {

class LearnFixture : public CommandFixture {
public:
    static inline constexpr std::int64_t START = 1'765'000'000'123;
    // What the commands read as now; every test starts at START.
    static inline std::atomic<std::int64_t> clock { START };

protected:
    LearnFixture();
    // The learning commands registered by `features` instead (with options of the test's own).
    explicit LearnFixture(RegisterCommands features);
    void SetUp() override;
    void TearDown() override;

    std::int64_t add_topic(std::string const& name);
    // A note (kind "note") or node, answering its id.
    std::int64_t add_note(std::int64_t topic, Json fields);
    std::int64_t add_material(std::int64_t topic, std::string const& title, std::string const& source = "");
    // Runs statements on the raw connection; a failure fails the test.
    void sql(std::string const& statements) const;
    // The first column of the first row, as text.
    std::string text(std::string const& sql) const;
};

} // namespace Quill::Testing
