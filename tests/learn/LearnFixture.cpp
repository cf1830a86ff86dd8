#include "LearnFixture.h"

#include "common/SyncDirty.h"
#include "data_scope/DataScope.h"
#include "learn/Commands.h"

namespace Quill::Testing {

namespace {

void register_with_test_clock(CommandRegistry& registry)
{
    register_learn_commands(registry, { .clock = [] { return LearnFixture::clock.load(); } });
}

} // namespace

LearnFixture::LearnFixture()
    : CommandFixture({ register_with_test_clock })
{
}

LearnFixture::LearnFixture(RegisterCommands features)
    : CommandFixture({ features })
{
}

void LearnFixture::SetUp()
{
    clock = START;
    CommandFixture::SetUp();
    set_active_account_id("acct1");
}

void LearnFixture::TearDown()
{
    // No learning write marks the data for the cloud sync.
    EXPECT_FALSE(take_sync_dirty());
    set_active_account_id(std::nullopt);
}

std::int64_t LearnFixture::add_topic(std::string const& name)
{
    return call("learn_topic_save", { { "name", name }, { "glyph", "" }, { "summary", "" } })["id"].get<std::int64_t>();
}

std::int64_t LearnFixture::add_note(std::int64_t topic, Json fields)
{
    Json arguments = { { "topicId", topic }, { "kind", "note" }, { "title", "" }, { "body", "" } };
    if (fields.is_object())
        arguments.update(fields);
    return call("learn_note_save", arguments)["id"].get<std::int64_t>();
}

std::int64_t LearnFixture::add_material(std::int64_t topic, std::string const& title, std::string const& source)
{
    return call("learn_material_save",
        { { "topicId", topic }, { "title", title }, { "kind", "video" }, { "source", source } })["id"]
        .get<std::int64_t>();
}

void LearnFixture::sql(std::string const& statements) const
{
    auto done = raw().execute_batch(statements);
    EXPECT_TRUE(done) << statements << ": " << (done ? "" : done.error().to_string());
}

std::string LearnFixture::text(std::string const& sql) const
{
    auto found = raw().query_row(sql, [](Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(found) << sql << ": " << (found ? "" : found.error().to_string());
    return found ? *found : std::string();
}

} // namespace Quill::Testing
