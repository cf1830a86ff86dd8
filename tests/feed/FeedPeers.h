#pragma once

// Loopback servers of a feed test standing in for public hosts, and the interface language switched for a test.

#include "common/UiLanguage.h"
#include "net/PublicHost.h"

#include <string>
#include <vector>

namespace Quill::Testing {

// Lets the test's own loopback servers stand in for public hosts: names of the table resolve to 127.0.0.1, and
// only the listed ports of 127.0.0.1 count as public.
class PublicHostHook {
public:
    PublicHostHook(std::vector<int> ports, std::vector<std::string> names = { "feeds.test", "mirror.test" })
    {
        Net::PublicHostTestHook hook;
        for (int port : ports)
            hook.loopback_ports.push_back(static_cast<std::uint16_t>(port));
        for (auto& name : names)
            hook.resolver.add(std::move(name), std::vector { *Net::IpAddress::parse("127.0.0.1") });
        Net::set_public_host_hook_for_testing(std::move(hook));
    }
    PublicHostHook(Net::PublicHostTestHook hook) { Net::set_public_host_hook_for_testing(std::move(hook)); }
    ~PublicHostHook() { Net::set_public_host_hook_for_testing(std::nullopt); }
};

struct UiEnglish {
    explicit UiEnglish(bool english) { set_ui_english(english); }
    ~UiEnglish() { set_ui_english(false); }
};

} // namespace Quill::Testing
