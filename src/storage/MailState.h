#pragma once

#include "common/Result.h"
#include "storage/Database.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Quill {

// The application-wide state every database command takes. Its slot holds the active scope's DbHandle once setup
// has opened and migrated it; it stays empty when that failed.
class MailState {
public:
    // A mail folder: the connector id and the mailbox name, both exact texts.
    using FolderKey = std::pair<std::string, std::string>;

    void set_db(DbHandleRef handle);
    DbHandleRef db() const;

    // Halted folders and per-folder scan locks belong to the mail sync; they live here so every command shares them.
    std::mutex& halted_lock() { return m_halted_lock; }
    std::set<FolderKey>& halted_folders() { return m_halted_folders; }
    std::shared_ptr<std::mutex> scan_lock(FolderKey const& folder);

private:
    mutable std::mutex m_db_lock;
    DbHandleRef m_db;
    std::mutex m_halted_lock;
    std::set<FolderKey> m_halted_folders;
    std::mutex m_scan_locks_lock;
    std::map<FolderKey, std::shared_ptr<std::mutex>> m_scan_locks;
};

inline constexpr char const* DB_NOT_INITIALISED = "数据库尚未初始化";

// A new reference to the active database handle, or "数据库尚未初始化".
Result<DbHandleRef> app_db_handle(MailState const& state);

}
