/*
 * Replaces a device's keychain and dirty flag with in-memory versions and supplies small helpers
 * for hex text, coded errors, shell commands and base64 keys. Tests keep hold of the concrete
 * objects while the sync code sees their interfaces, so a test can make reads fail or look at
 * stored entries directly. The dirty flag pairs a boolean with a change counter: the boolean says
 * there is something to push, the counter wakes a waiting loop.
 */
#pragma once

#include "common/Crypto.h"
#include "sync/SyncExchange.h"
#include "sync/SyncKeys.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace Quill::Testing {

// One simulated device's key entries; `fail_writes` makes every write fail as a locked keychain would.
class MemoryKeyStore final : public SyncKeyStore {
public:
    ErrorOr<std::optional<std::string>> read(std::string_view account) override
    {
        // A locked store is an error, while a missing entry below is a success holding an empty
        // optional; callers can tell the two apart.
        if (fail_reads)
            return std::unexpected(Error::message("钥匙串已锁定"));
        auto found = entries.find(std::string(account));
        if (found == entries.end())
            return std::optional<std::string> {};
        return std::optional<std::string>(found->second);
    }
    ErrorOr<void> write(std::string_view account, std::string_view text) override
    {
        if (fail_writes)
            return std::unexpected(Error::message("钥匙串已锁定"));
        entries[std::string(account)] = text;
        return {};
    }
    char const* backend_name() const override { return "keychain"; }

    std::map<std::string, std::string> entries;
    bool fail_reads { false };
    bool fail_writes { false };
};

// The dirty flag of one simulated device.
class MemoryDirtyFlag final : public SyncDirtyFlag {
public:
    void mark() override
    {
        // Set before the counter moves, so a waiter woken by the change already finds the flag up.
        m_set = true;
        note_change();
    }
    bool get() const override { return m_set; }
    // Reads and clears in one atomic step; a mark that lands just after it stays for the next
    // round.
    bool take() override { return m_set.exchange(false); }
    std::uint64_t changes() const override
    {
        std::lock_guard guard(m_lock);
        return m_changes;
    }
    void wait_for_change(std::uint64_t seen) override
    {
        std::unique_lock guard(m_lock);
        // The predicate compares counters, so a change made between reading `seen` and calling
        // this returns at once.
        m_changed.wait(guard, [&] { return m_changes != seen; });
    }
    // The device's session changed.
    void note_change()
    {
        {
            std::lock_guard guard(m_lock);
            ++m_changes;
        }
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_set { false };
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_changes { 0 };
};

inline std::string from_hex(std::string_view hex)
{
    std::string bytes;
    // Stops before an unpaired last digit: "0a1" gives the single byte 0x0a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The code of a coded error: U+0001, the code, "|" and parameters, U+0001, the text.
inline std::string code_of(Error const& error)
{
    auto const& text = error.text();
    // With U+0001, "sync.corrupt" and U+0001, the search from 1 stops at 13, so 12 characters are
    // taken.
    return text.substr(1, text.find_first_of("|\x01", 1) - 1);
}

// Standard output of a command, or a line saying why it gave none.
inline std::string command_output(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "the command did not start";
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // A failing command's partial output is dropped in favour of its status.
    if (int status = ::pclose(pipe); status != 0)
        return "the command failed with status " + std::to_string(status);
    return output;
}

inline SyncKey key_of(std::string_view base64)
{
    // The text must be valid base64, as the decoded value is taken without a check.
    return SyncKey(*base64_decode_strict(base64));
}

} // namespace Quill::Testing
