#pragma once

#include "assets/Commands.h"
#include "assets/Store.h"
#include "data_scope/DataScope.h"
#include "support/CommandFixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>

namespace Quill::Testing {

// A migrated database, a signed-in scope, HOME and XDG folders in a temporary folder, and the asset commands.
class AssetFixture : public CommandFixture {
protected:
    AssetFixture()
        : CommandFixture({ register_assets_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        set_active_account_id("acct1");
    }
    void TearDown() override { set_active_account_id(std::nullopt); }

    std::filesystem::path root() const { return asset_library_root(); }

    // A file of the given content below the temporary home, parents created.
    std::filesystem::path make_file(std::string const& relative, std::string const& content)
    {
        auto path = home.home() / relative;
        std::filesystem::create_directories(path.parent_path());
        write_text(path, content);
        return path;
    }

    // An asset row written straight into the table, as an older build or the cloud may have left it.
    std::int64_t add_row(std::string const& kind, std::string const& path, std::int64_t created, bool archived = false,
        bool pinned = false, std::int64_t bytes = 0, std::string const& storage = "copy",
        std::optional<std::int64_t> folder = std::nullopt, std::string const& hash = "")
    {
        static int serial = 0;
        auto connection = raw();
        auto added = connection.execute(
            "INSERT INTO asset (uid, kind, title, path, storage, archived, pinned, hash, bytes, created_at, "
            "updated_at, folder_id) VALUES (?1, ?2, 't', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)",
            fmt::format("asset:test-{}", ++serial), kind, path, storage, archived ? 1 : 0, pinned ? 1 : 0, hash, bytes,
            created, folder);
        EXPECT_TRUE(added) << added.error().to_string();
        return connection.last_insert_rowid();
    }

    std::int64_t system_folder(std::string const& kind)
    {
        return scalar(fmt::format("SELECT id FROM asset_folder WHERE system = 1 AND kind = '{}'", kind));
    }

    ScopedHome home;
};

} // namespace Quill::Testing
