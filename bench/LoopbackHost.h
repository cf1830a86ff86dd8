#pragma once

// A cpp-httplib server on the loopback address standing in for a public host in benchmarks.

#include "net/PublicHost.h"

#include <chrono>
#include <functional>
#include <httplib.h>
#include <thread>

namespace Quill {

// A loopback server standing in for a public host: `name` resolves to it and its loopback port is allowed.
class LoopbackHost {
public:
    LoopbackHost(char const* name, std::function<void(httplib::Server&)> const& routes)
    {
        routes(m_server);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Net::PublicHostTestHook hook;
        hook.loopback_ports = { static_cast<std::uint16_t>(m_port) };
        hook.resolver.add(name, std::vector { *Net::IpAddress::parse("127.0.0.1") });
        Net::set_public_host_hook_for_testing(std::move(hook));
    }
    ~LoopbackHost()
    {
        Net::set_public_host_hook_for_testing(std::nullopt);
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    int m_port { 0 };
    std::thread m_thread;
};

} // namespace Quill
