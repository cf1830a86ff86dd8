#pragma once

// The ground of the turn tests: the assistant's and the AI services' commands, the fake AI service on loopback
// (scripted replies per endpoint, strict checking), the credential file and the home folder in the temporary
// folder, the AgentCancel state and a recorder of every event the turn emits.

#include "agent/Commands.h"
#include "agent/Tools.h"
#include "ai/AiFixture.h"
#include "data_scope/DataScope.h"
#include "lib/States.h"
#include "net/Peers.h"
#include "support/CommandFixture.h"

#include <gtest/gtest.h>
#include <mutex>

namespace Quill::Testing {

class FakeAiService : public ScriptedServer {
public:
    FakeAiService()
        : ScriptedServer("tests/ai/fake_ai.py", {}, "")
    {
    }
    void script(std::string_view endpoint, Json steps)
    {
        control_post("/__script", Json { { endpoint, std::move(steps) } });
    }
    void mode(Json switches) { control_post("/__mode", switches); }
    // The chat requests received, bodies parsed.
    std::vector<Json> chats()
    {
        std::vector<Json> out;
        for (auto const& record : requests()) {
            if (record["method"] == "POST")
                out.push_back(record);
        }
        return out;
    }

private:
    void control_post(std::string_view path, Json const& body)
    {
        auto client = make_client(Net::ProxyMode::None);
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.method = "POST";
        request.url = url(path);
        request.body = body.dump();
        auto answer = client.send(request);
        if (!answer)
            throw std::runtime_error(answer.error().text);
    }
};

// A reply of the script: text, then calls given as {id, name, arguments}.
inline Json step(std::string text, Json calls = Json::array(), std::string reasoning = {})
{
    return Json { { "text", std::move(text) }, { "tool_calls", std::move(calls) },
        { "reasoning", std::move(reasoning) } };
}
inline Json tool_call(std::string id, std::string name, Json arguments = Json::object())
{
    return Json { { "id", std::move(id) }, { "name", std::move(name) }, { "arguments", std::move(arguments) } };
}

class TurnFixture : public AiFixture {
protected:
    TurnFixture()
        : AiFixture({ register_ai_commands, register_agent_commands })
    {
    }
    void SetUp() override
    {
        AiFixture::SetUp();
        cancel = std::make_shared<AgentCancel>();
        app.manage(cancel);
        app.set_event_sink([this](std::optional<std::string> const&, std::string_view event, Json const& payload) {
            std::lock_guard guard(events_lock);
            events.emplace_back(std::string(event), payload);
        });
    }
    // The fake as the active provider, without a key (a loopback service needs none).
    void use_provider(std::string_view kind)
    {
        call("ai_provider_save",
            Json { { "kind", kind }, { "baseUrl", fake.url("") }, { "model", "m-1" }, { "name", "" } });
        endpoint = kind == "anthropic" ? "/v1/messages" : "/chat/completions";
    }
    std::int64_t new_thread() { return call("agent_thread_new")["id"].get<std::int64_t>(); }
    Json send_args(std::int64_t thread, std::string text)
    {
        return Json { { "threadId", thread }, { "text", std::move(text) }, { "lang", "zh" } };
    }
    Json settle_args(std::int64_t thread, std::int64_t message, bool allow)
    {
        return Json { { "threadId", thread }, { "messageId", message }, { "allow", allow }, { "lang", "zh" } };
    }
    // A turn's answer is the thread as a fresh read gives it, whatever ended the turn.
    void expect_fresh_read(Json const& result)
    {
        auto fresh = call("agent_thread_messages", Json { { "threadId", result["thread"]["id"] } });
        for (char const* key : { "thread", "messages", "pending" })
            EXPECT_EQ(result[key], fresh[key]) << key;
    }
    // An enabled server row with its stored tools, created at `created`.
    void add_server(std::string id, std::string name, Json tools, bool auto_approve, std::int64_t created,
        std::string command = "", Json args = Json::array(), bool enabled = true)
    {
        auto connection = raw();
        auto done
            = connection.execute("INSERT INTO mcp_server (id, name, transport, command, args, enabled, "
                                 "auto_approve, tools, created_at) VALUES (?1, ?2, 'stdio', ?3, ?4, ?5, ?6, ?7, ?8)",
                id, name, command, args.dump(), enabled ? 1 : 0, auto_approve ? 1 : 0, tools.dump(), created);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    std::vector<std::pair<std::string, Json>> events_named(std::string_view name)
    {
        std::lock_guard guard(events_lock);
        std::vector<std::pair<std::string, Json>> out;
        for (auto const& event : events) {
            if (event.first == name)
                out.push_back(event);
        }
        return out;
    }

    ScopedHome home;
    FakeAiService fake;
    std::string endpoint;
    std::shared_ptr<AgentCancel> cancel;
    std::mutex events_lock;
    std::vector<std::pair<std::string, Json>> events;
};

} // namespace Quill::Testing
