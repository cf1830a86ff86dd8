#pragma once

// The ground of the command benchmarks: a migrated database (and its documents folder) in a temporary folder of its
// own under a private home, the managed MailState pointing at it, and a registry holding the commands under
// measurement, called through the test bridge as the interface calls them.

#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Bench {

using namespace Quill;

class CommandWorkspace {
public:
    explicit CommandWorkspace(std::function<void(CommandRegistry&)> const& register_commands)
    {
        set_active_account_id("bench");
        handle = std::make_shared<DbHandle>((dir.path() / "bench.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir.path() / "documents";
        if (auto migrated = migrate_db(*handle, options); !migrated)
            failure = migrated.error().to_string();
        auto state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_commands(registry);
        bridge.timeout = std::chrono::minutes(10);
    }

    // An unguarded read-write connection for arranging rows and for the bare references.
    Connection connection() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, true)); }

    Testing::ScopedHome home;
    Testing::TempDir dir;
    std::shared_ptr<DbHandle> handle;
    // Set when the database could not be migrated; a benchmark reports it instead of measuring.
    std::string failure;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

} // namespace Bench
