#pragma once

// The shared ground of the AI tests: the command fixture with the AI commands, the credential file in its
// temporary folder, no proxy from the machine, and the fake AI service on loopback.

#include "ai/Commands.h"
#include "ai/Provider.h"
#include "credentials/Credentials.h"
#include "data_scope/DataScope.h"
#include "net/Peers.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>

namespace Quill::Testing {

class FakeAi : public ScriptedServer {
public:
    FakeAi()
        : ScriptedServer("tests/ai/fake_ai.py", {}, "")
    {
    }
};

class AiFixture : public CommandFixture {
protected:
    AiFixture()
        : CommandFixture({ register_ai_commands })
    {
    }
    // With further features beside the AI commands.
    explicit AiFixture(std::initializer_list<RegisterCommands> features)
        : CommandFixture(features)
    {
    }
    void SetUp() override
    {
        env.set("ZVK_CREDENTIAL_STORE", std::string("file"));
        env.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
        set_active_account_id(std::nullopt);
        ai_key_cache_clear_for_testing();
        CommandFixture::SetUp();
    }
    void TearDown() override
    {
        set_active_account_id(std::nullopt);
        ai_key_cache_clear_for_testing();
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

    NoProxyEnv proxies;
    ScopedEnv env;
};

} // namespace Quill::Testing
