#include "storage/MailState.h"

namespace Quill {

void MailState::set_db(DbHandleRef handle)
{
    std::lock_guard lock(m_db_lock);
    m_db = std::move(handle);
}

DbHandleRef MailState::db() const
{
    std::lock_guard lock(m_db_lock);
    return m_db;
}

std::shared_ptr<std::mutex> MailState::scan_lock(FolderKey const& folder)
{
    std::lock_guard lock(m_scan_locks_lock);
    auto& slot = m_scan_locks[folder];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

Result<DbHandleRef> app_db_handle(MailState const& state)
{
    if (auto handle = state.db())
        return handle;
    return fail(DB_NOT_INITIALISED);
}

}
