#pragma once

// The shared ground of the AI tests: a migrated database behind MailState, the AI commands behind the test bridge,
// the credential file in a temporary folder, no proxy from the machine, and the fake AI service on loopback.

#include "ai/Commands.h"
#include "ai/Provider.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "lib/TestBridge.h"
#include "net/Peers.h"
#include "storage/MailState.h"
#include "storage/Migrations.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace Quill::Testing {

class FakeAi : public ScriptedServer {
public:
    FakeAi()
        : ScriptedServer("tests/ai/fake_ai.py", {}, "")
    {
    }
};

class AiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        set_active_account_id(std::nullopt);
        ai_key_cache_clear_for_testing();
        handle = std::make_shared<DbHandle>((dir / "quillstrand.db").string());
        MigrationOptions options;
        options.product_documents_dir = dir / "documents";
        auto migrated = migrate_db(*handle, options);
        ASSERT_TRUE(migrated) << migrated.error().to_string();
        auto state = std::make_shared<MailState>();
        state->set_db(handle);
        app.manage(state);
        register_ai_commands(registry);
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        ai_key_cache_clear_for_testing();
    }

    Connection raw() const { return std::move(*open_db(*handle, OPEN_READ_WRITE, false)); }
    std::int64_t scalar(std::string const& sql) const
    {
        return *raw().query_row(sql, [](Statement& row) { return row.column_int64(0); });
    }
    Json call(std::string_view name, Json arguments = Json::object())
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_TRUE(answer) << name << " " << arguments.dump() << " -> " << (answer ? "" : answer.error());
        return answer ? *answer : Json();
    }
    std::string refusal(std::string_view name, Json arguments = Json::object())
    {
        auto answer = bridge.call(name, arguments);
        EXPECT_FALSE(answer) << name << " " << arguments.dump() << " -> " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }
    // Saves a provider through the command and answers its id.
    std::string save_provider(std::string_view kind, std::string_view base_url, std::string_view model,
        std::optional<std::string> key = std::nullopt, std::string_view name = "")
    {
        Json arguments { { "kind", kind }, { "baseUrl", base_url }, { "model", model }, { "name", name } };
        if (key)
            arguments["key"] = *key;
        return call("ai_provider_save", arguments)["id"].get<std::string>();
    }
    std::optional<std::string> stored_key(std::string_view account)
    {
        auto map = dev_credentials_load(dir / "dev-credentials.json");
        if (!map)
            return std::nullopt;
        auto found = map->find(dev_credentials_key(AI_CREDENTIAL_SERVICE, account));
        if (found == map->end())
            return std::nullopt;
        return found->second;
    }

    TempDir dir;
    NoProxyEnv proxies;
    ScopedEnv env;
    std::shared_ptr<DbHandle> handle;
    App app;
    CommandRegistry registry;
    TestBridge bridge { app, registry };
};

} // namespace Quill::Testing
