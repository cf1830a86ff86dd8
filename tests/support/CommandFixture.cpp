#include "support/CommandFixture.h"

#include "common/SyncDirty.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"

namespace Quill::Testing {

void CommandFixture::SetUp()
{
    handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
    MigrationOptions options;
    options.product_documents_dir = dir / "documents";
    auto migrated = migrate_db(*handle, options);
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    auto state = std::make_shared<MailState>();
    state->set_db(handle);
    app.manage(state);
    for (auto add_commands : m_features)
        add_commands(registry);
    take_sync_dirty();
}

Connection CommandFixture::raw() const
{
    return std::move(*open_db(*handle, OPEN_READ_WRITE, false));
}

std::int64_t CommandFixture::scalar(std::string const& sql) const
{
    return *raw().query_row(sql, [](Statement& row) { return row.column_int64(0); });
}

Json CommandFixture::call(std::string_view name, Json arguments)
{
    auto answer = bridge.call(name, arguments);
    EXPECT_TRUE(answer) << name << " " << arguments.dump() << " -> " << (answer ? "" : answer.error());
    return answer ? *answer : Json();
}

std::string CommandFixture::refusal(std::string_view name, Json arguments)
{
    auto answer = bridge.call(name, arguments);
    EXPECT_FALSE(answer) << name << " " << arguments.dump() << " -> " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
}

} // namespace Quill::Testing
