#include "commands_decl/AppDb.h"
#include "common/SyncDirty.h"
#include "storage/MailState.h"
#include "support/CommandFixture.h"

#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace Quill;
using namespace Quill::Testing;

namespace {

class Database : public CommandFixture {
protected:
    Database()
        : CommandFixture({})
    {
    }

    // Registers one command of each kind under `name` + "_sync" / "_async" with the same options and work.
    template<typename Work>
    void add_both(std::string const& name, DbCallOptions options, Work work)
    {
        m_names.push_back(name + "_sync");
        m_names.push_back(name + "_async");
        registry.add_sync(m_names[m_names.size() - 2], {}, [=](AppDb db) { return db.run(options, work); });
        registry.add_async(m_names.back(), {}, [=](AppDb db) { return db.run(options, work); });
    }

    static DbResult<std::int64_t> count_notes(Connection& connection)
    {
        return connection.query_row("SELECT count(*) FROM note", [](Statement& row) { return row.column_int64(0); });
    }
    static DbResult<int> insert_note(Connection& connection)
    {
        return connection.execute("INSERT INTO note (uid, title, body, pinned, created_at, updated_at, rev) VALUES "
                                  "('note:' || hex(randomblob(8)), '', 'b', 0, 1, 1, 1)");
    }

private:
    std::deque<std::string> m_names; // the registry keeps views of the names
};

} // namespace

TEST_F(Database, BothKindsReadAndWriteTheActiveDatabase)
{
    add_both("write", { .marks_sync_dirty = true }, insert_note);
    add_both("count", {}, count_notes);
    EXPECT_EQ(call("write_sync"), 1);
    EXPECT_EQ(call("write_async"), 1);
    EXPECT_EQ(call("count_sync"), 2);
    EXPECT_EQ(call("count_async"), 2);
}

TEST_F(Database, SyncWorkRunsOnTheCallingThreadAsyncWorkInTheBlockingPool)
{
    auto caller = std::this_thread::get_id();
    registry.add_sync("where_sync", {}, [](AppDb db) {
        return db.run({}, [](Connection&) -> DbResult<Json> {
            return Json { { "worker", Runtime::on_worker_thread() },
                { "thread", std::hash<std::thread::id>()(std::this_thread::get_id()) } };
        });
    });
    registry.add_async("where_async", {},
        [](AppDb db) { return db.run({}, [](Connection&) -> DbResult<bool> { return Runtime::on_worker_thread(); }); });
    auto sync = call("where_sync");
    EXPECT_EQ(sync["worker"], false);
    EXPECT_EQ(sync["thread"], std::hash<std::thread::id>()(caller));
    EXPECT_EQ(call("where_async"), false);
}

TEST_F(Database, SyncDirtyOnlyAfterASuccessThatAsksForIt)
{
    add_both("marking", { .marks_sync_dirty = true }, insert_note);
    add_both("plain", {}, insert_note);
    add_both("failing", { .marks_sync_dirty = true },
        [](Connection& connection) { return connection.execute("INSERT INTO nowhere VALUES (1)"); });
    for (auto kind : { "_sync", "_async" }) {
        call(std::string("plain") + kind);
        EXPECT_FALSE(take_sync_dirty()) << kind;
        refusal(std::string("failing") + kind);
        EXPECT_FALSE(take_sync_dirty()) << kind;
        call(std::string("marking") + kind);
        EXPECT_TRUE(take_sync_dirty()) << kind;
    }
}

TEST_F(Database, ErrorsAnswerTheirDisplayText)
{
    add_both("read_only", { .access = DbAccess::ReadOnly }, insert_note);
    add_both("message", {},
        [](Connection&) -> DbResult<void> { return std::unexpected(Error::message("\x01x.code\x01说明")); });
    add_both("stopped", {}, [](Connection&) -> DbResult<void> { return std::unexpected(Error::stopped()); });
    for (auto kind : { "_sync", "_async" }) {
        EXPECT_EQ(refusal(std::string("read_only") + kind), "数据库错误：attempt to write a readonly database") << kind;
        EXPECT_EQ(refusal(std::string("message") + kind), "\x01x.code\x01说明") << kind;
        EXPECT_EQ(refusal(std::string("stopped") + kind), "已停止。") << kind;
    }
}

TEST_F(Database, AnAbnormalEndInTheBlockingPoolCarriesThePrefix)
{
    registry.add_async("throws", {}, [](AppDb db) {
        return db.run({ .failure_prefix = "读取失败：" },
            [](Connection&) -> DbResult<void> { throw std::runtime_error("boom"); });
    });
    Quill::Testing::StderrCapture quiet; // the panic report
    quiet.start();
    auto answer = refusal("throws");
    quiet.stop();
    EXPECT_EQ(answer, "读取失败：任务异常结束");
}

TEST_F(Database, WithoutADatabaseOrItsStateEveryCallFails)
{
    add_both("count", {}, count_notes);
    app.state<MailState>()->set_db(nullptr);
    EXPECT_EQ(refusal("count_sync"), "数据库尚未初始化");
    EXPECT_EQ(refusal("count_async"), "数据库尚未初始化");

    App bare;
    TestBridge bare_bridge { bare, registry };
    auto answer = bare_bridge.call("count_sync");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
        "state not managed for field `state` on command `count_sync`; it must be registered at start-up");
}
