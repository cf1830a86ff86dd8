#pragma once

// A stand-in for the user's browser during a Gmail sign-in: opening the authorization URL asks the fake Google for
// it (without following the redirect) and then, on a thread of its own as a real browser would, sends the scripted
// requests and the redirect to the sign-in's loopback listener and keeps the pages it got back.

#include "common/Url.h"
#include "net/HttpClient.h"
#include "net/Peers.h"
#include "platform/Opener.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Quill::Testing {

// Sends `request` to a loopback port and reads the answer until the peer closes. `send` false connects and sends
// nothing (a connection that stays silent).
inline std::string exchange_on_port(int port, std::string const& request, bool send = true)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (send)
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// The text of the page in an answer of the listener ("<p>…</p>").
inline std::string page_text(std::string const& answer)
{
    auto start = answer.find("<p>");
    auto end = answer.find("</p>");
    if (start == std::string::npos || end == std::string::npos)
        return {};
    return answer.substr(start + 3, end - start - 3);
}

class BrowserDouble final : public Platform::Opener {
public:
    struct Visit {
        std::string request; // sent as it is
        bool send { true }; // false: connect and stay silent
    };

    ~BrowserDouble() override { join(); }

    // Requests sent to the listener before the redirect.
    std::vector<Visit> before;
    // Whether the redirect reaches the listener at all.
    bool follow { true };
    // open_url fails with this text.
    std::optional<std::string> failure;
    // open_url throws, as a launcher crashing inside the blocking pool would.
    bool crash { false };

    Result<void> open_path(std::filesystem::path const&) override { return fail("not a browser for paths"); }
    Result<void> reveal(std::filesystem::path const&) override { return fail("not a browser for paths"); }
    Result<void> open_application(std::filesystem::path const&) override { return fail("not a browser for paths"); }
    Result<void> open_url(std::string const& url) override
    {
        {
            std::lock_guard lock(m_lock);
            m_urls.push_back(url);
        }
        if (crash)
            throw std::runtime_error("browser launcher crashed");
        if (failure)
            return fail(*failure);
        join();
        m_thread = std::thread([this, url] { browse(url); });
        return {};
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> urls()
    {
        std::lock_guard lock(m_lock);
        return m_urls;
    }
    // The page texts the listener answered, in order.
    std::vector<std::string> pages()
    {
        join();
        std::lock_guard lock(m_lock);
        return m_pages;
    }
    // The listener's port from the last URL's redirect_uri.
    int listener_port()
    {
        auto urls = this->urls();
        auto url = Url::parse(urls.back());
        for (auto const& [name, value] : form_urldecode_pairs(url->query().value_or(""))) {
            if (name == "redirect_uri")
                return *Url::parse(value)->port();
        }
        return 0;
    }

private:
    void browse(std::string const& url)
    {
        auto client = make_client(Net::ProxyMode::None, std::chrono::milliseconds(5000), 0);
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.url = url;
        auto answer = client.send(request);
        if (!answer || !answer->header("Location"))
            return;
        auto location = Url::parse(*answer->header("Location"));
        if (!location)
            return;
        int port = *location->port();
        for (auto const& visit : before)
            keep(exchange_on_port(port, visit.request, visit.send));
        if (!follow)
            return;
        auto target = location->path() + (location->query() ? "?" + *location->query() : "");
        keep(exchange_on_port(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    void keep(std::string const& answer)
    {
        std::lock_guard lock(m_lock);
        m_pages.push_back(page_text(answer));
    }

    std::mutex m_lock;
    std::vector<std::string> m_urls;
    std::vector<std::string> m_pages;
    std::thread m_thread;
};

} // namespace Quill::Testing
