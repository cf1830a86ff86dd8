/*
 * Builds a complete simulated device around a sync environment, so that rounds, loops and unlocks
 * can run against the fake cloud within one process. The constructor points the environment's
 * callbacks at the device's own members; a test steers a run by changing those members and
 * afterwards reads the collected events and log lines. One mutex covers session reads, events and
 * lines inside the callbacks, because tests run rounds on several threads.
 */
#pragma once

#include "sync/FakeCloud.h"
#include "sync/SyncDrivers.h"
#include "sync/SyncRowsFixture.h"
#include "sync/SyncTestSupport.h"
#include "workbench/NoteStore.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quill::Testing {

// A low key-derivation cost, so that the suite's many unlocks stay fast; both devices of a test use it.
inline constexpr ScryptParameters TEST_KDF { .cost = 1024 };

// One device: its own account database (migrated), key entries, dirty flag, log, events and clock; signed in with
// `token` as `user` unless told otherwise.
class CloudDevice : public SyncDevice {
public:
    CloudDevice(FakeCloud& cloud, std::string token = "tok", std::string user = "u1")
    {
        using namespace std::chrono_literals;
        // Default member initialisers run before the constructor body, so the key store, handle
        // and flag already exist here.
        env.keys = keys;
        env.cloud.base = cloud.url("");
        env.cloud.connect_timeout = 1000ms;
        env.cloud.timeout = 5000ms;
        // This and the other callbacks capture `this`, so the device has to stay at one address
        // for as long as its environment is used.
        env.session = [this]() -> std::optional<SyncSession> {
            std::lock_guard guard(m_lock);
            return session;
        };
        session = SyncSession { std::move(token), std::move(user) };
        env.kdf = TEST_KDF;
        env.db = handle;
        env.dirty = dirty;
        // Time moves only when a test sets the clock, which makes stored timestamps predictable.
        env.now_ms = [this] { return clock.load(); };
        env.emit = [this](std::string_view event, Json const& payload) -> Result<void> {
            std::lock_guard guard(m_lock);
            events.push_back({ std::string(event), payload });
            return {};
        };
        env.log = [this](std::string_view line) {
            std::lock_guard guard(m_lock);
            lines.emplace_back(line);
        };
        // A copy of the same callback: ordinary and error lines end up in one list, in order.
        env.error_line = env.log;
        env.account_db_path = [this]() -> Result<std::string> { return path().string(); };
        env.guest_db_path = [this]() -> Result<std::filesystem::path> { return guest_path; };
    }

    void add_note(std::string const& title, std::string const& body = "正文")
    {
        // Saving does not touch `dirty`; a test that wants the note pushed marks the flag itself.
        // A failed assertion here returns from this helper, not from the test.
        auto saved = save_note(db(), std::nullopt, std::nullopt, title, body);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }
    std::int64_t notes() const { return scalar("SELECT count(*) FROM note WHERE deleted_at IS NULL"); }
    // Throws if no data key is stored, so call it after a successful unlock.
    SyncKey dek() const { return key_of(keys->entries.at(SYNC_DEK_ACCOUNT)); }
    bool has_line(std::string_view text) const
    {
        std::lock_guard guard(m_lock);
        for (auto const& line : lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::int64_t count_events(std::string_view name) const
    {
        std::lock_guard guard(m_lock);
        return std::count_if(events.begin(), events.end(), [&](auto const& event) { return event.first == name; });
    }

    std::shared_ptr<DbHandle> handle = std::make_shared<DbHandle>(path().string());
    std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
    std::shared_ptr<MemoryDirtyFlag> dirty = std::make_shared<MemoryDirtyFlag>();
    std::atomic<std::int64_t> clock { 1'700'000'000'000 };
    std::optional<SyncSession> session;
    // By default there is no guest database to adopt from.
    std::filesystem::path guest_path { "/nonexistent/guest.db" };
    SyncEnv env;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> lines;

private:
    // Mutable so that the const lookups can lock it.
    mutable std::mutex m_lock;
};

// The PUT requests the cloud received.
inline std::vector<Json> puts_of(FakeCloud& cloud)
{
    // Holds the PUTs of every account in the order of receipt, so tests usually compare counts
    // from before and after a step.
    std::vector<Json> puts;
    for (auto const& request : cloud.requests())
        if (request["method"] == "PUT")
            puts.push_back(Json::parse(request["body"].get<std::string>()));
    return puts;
}

} // namespace Quill::Testing
