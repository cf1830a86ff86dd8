#pragma once

// The ground of the web tool tests: the scripted HTTP server standing in for public hosts (names of the resolver
// table lead to it, and only its own port of 127.0.0.1 counts as public), the assistant's web switch, no proxy
// from the machine's settings, and the web settings pointed at the server.

#include "agent/web/WebCommands.h"
#include "agent/web/WebSettings.h"
#include "feed/FeedPeers.h"
#include "net/Peers.h"
#include "storage/Pref.h"
#include "support/CommandFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Quill::Testing {

class WebFixture : public CommandFixture {
protected:
    WebFixture()
        : CommandFixture({ register_agent_web_commands })
    {
    }
    void SetUp() override
    {
        CommandFixture::SetUp();
        hook.emplace(std::vector<int> { fake.port() },
            std::vector<std::string> { "pages.test", "xn--fsqu00a.test", "www.sogou.test", "www.so360.test",
                "bing.test", "ddg.test", "fuel.test", "youjia.test" });
        // The engines and the fuel source are reached by name without the guard: the client resolves them itself.
        std::vector<std::string> overrides;
        for (auto name : { "www.sogou.test", "www.so360.test", "bing.test", "ddg.test", "fuel.test", "youjia.test" })
            overrides.push_back(fmt::format("{}:{}:127.0.0.1", name, fake.port()));
        Net::set_resolve_overrides_for_testing(overrides);
        WebToolSettings settings;
        settings.sogou_origin = origin("www.sogou.test");
        settings.so360_origin = origin("www.so360.test");
        settings.bing_origin = origin("bing.test");
        settings.duckduckgo_origin = origin("ddg.test");
        settings.sogou_link_domain = fmt::format("sogou.test:{}", fake.port());
        settings.so360_link_domain = fmt::format("so360.test:{}", fake.port());
        settings.fuel_main_origin = origin("fuel.test");
        settings.fuel_quote_origin = origin("youjia.test");
        set_web_tool_settings(settings);
        set_web(true);
    }
    void TearDown() override
    {
        set_web_tool_settings({});
        Net::set_resolve_overrides_for_testing({});
        hook.reset();
    }
    void set_web(bool on) { ASSERT_TRUE(pref_set_value(raw(), "agent.web", on ? "1" : "0")); }
    std::string origin(std::string_view name) const { return fmt::format("http://{}:{}", name, fake.port()); }
    std::string page(std::string_view path) const { return fmt::format("http://pages.test:{}{}", fake.port(), path); }
    // The paths the server was asked for, in order.
    std::vector<std::string> asked()
    {
        std::vector<std::string> paths;
        for (auto const& record : fake.requests())
            paths.push_back(record["path"].get<std::string>());
        return paths;
    }

    NoProxyEnv no_proxy;
    FakeHttp fake;
    std::optional<PublicHostHook> hook;
};

inline Json html_route(std::string body, int status = 200)
{
    return Json { { "status", status }, { "body", std::move(body) },
        { "headers", { { "Content-Type", "text/html; charset=utf-8" } } } };
}

} // namespace Quill::Testing
