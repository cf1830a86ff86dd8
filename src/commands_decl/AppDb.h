#pragma once

#include "common/Error.h"
#include "common/Result.h"
#include "common/SyncDirty.h"
#include "lib/ParamReader.h"
#include "lib/Runtime.h"
#include "storage/Database.h"
#include "storage/MailState.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Quill {

enum class DbAccess {
    ReadWrite,
    ReadOnly,
};

// How one piece of database work runs. The defaults suit a guarded write to a table the cloud sync does not carry.
struct DbCallOptions {
    // A read-write connection (the default) or a read-only one.
    DbAccess access { DbAccess::ReadWrite };
    // The authorizer guards the connection (the default); only reads of plain rows may go without it.
    bool guarded { true };
    // Put before the runtime's own text when the work ends abnormally in the blocking pool. Empty by default.
    std::string_view failure_prefix {};
    // The work writes a table the cloud sync carries: the pending-push marker is made durable before it runs and a
    // success sets the sync-dirty flag (see SyncWriteScope). Off by default.
    bool marks_sync_dirty { false };
};

// The active scope's database, as a command takes it: a parameter without a JSON key. Each `run` takes one
// connection from the handle (a kept one when there is one), hands it to the work and answers the work's result. Called
// from a command task (an asynchronous command) the work runs in the runtime's blocking pool while the task waits;
// anywhere else (a synchronous command on the main thread) it runs where it is called. Without a database (opening it
// failed at start-up) every run fails with "数据库尚未初始化".
class AppDb {
public:
    explicit AppDb(DbHandleRef handle)
        : m_handle(std::move(handle))
    {
    }

    template<typename Work>
    auto run(DbCallOptions const& options, Work&& work) const
        -> ErrorOr<typename std::invoke_result_t<Work&, Connection&>::value_type>
    {
        return run_with_handle(options,
            [&](DbHandle const& handle) -> ErrorOr<typename std::invoke_result_t<Work&, Connection&>::value_type> {
                auto connection = TRY(open_db(
                    handle, options.access == DbAccess::ReadOnly ? OPEN_READ_ONLY : OPEN_READ_WRITE, options.guarded));
                return work(connection);
            });
    }

    // For work that opens its own connections from the handle (several in turn, with network waits between
    // them): runs where `run` runs its work; `access` and `guarded` are the work's own business.
    template<typename Work>
    auto run_with_handle(DbCallOptions const& options, Work&& work) const
        -> ErrorOr<typename std::invoke_result_t<Work&, DbHandle const&>::value_type>
    {
        using Value = typename std::invoke_result_t<Work&, DbHandle const&>::value_type;
        if (!m_handle)
            return std::unexpected(Error::message(DB_NOT_INITIALISED));
        auto body = [&]() -> ErrorOr<Value> {
            // The pending-push marker is on disk before the work can commit, and the flag is up before the scope
            // lets a push remove the marker: a crash at any instant after the commit still pushes the change.
            std::optional<SyncWriteScope> sync_write;
            if (options.marks_sync_dirty)
                sync_write.emplace(m_handle->path());
            auto done = work(*m_handle);
            if (done && options.marks_sync_dirty)
                mark_sync_dirty();
            return done;
        };
        return Runtime::block_on_if_task(
            body, [&](std::string text) { return Error::message(std::string(options.failure_prefix) + text); });
    }

private:
    DbHandleRef m_handle;
};

namespace Detail {

// The database parameter reads the handle from the managed MailState; commands never name that state.
template<>
struct ParamReader<AppDb> {
    using Stored = AppDb;
    static constexpr bool takes_key = false;
    static Result<Stored> read(CallContext& context, std::string_view)
    {
        auto state = context.app().template state<MailState>();
        if (!state)
            return fail(missing_state_text(context.command(), "state"));
        return AppDb(state->db());
    }
    static AppDb pass(Stored& stored) { return std::move(stored); }
};

} // namespace Detail

} // namespace Quill
