#pragma once

#include "common/Error.h"
#include "common/Json.h"
#include "mail/imap/ImapConnection.h"
#include "net/Peers.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace Quill::Testing {

// As the application does at start-up: a closed peer fails a write instead of ending the process.
inline int const ignore_sigpipe = (std::signal(SIGPIPE, SIG_IGN), 0);

// A UI error string taken apart: code, parameters and text.
struct UiError {
    std::string code;
    std::vector<std::string> params;
    std::string text;
};

// The refusal of the body fetch and of the read-state pushes for a message of an older UIDVALIDITY generation.
inline constexpr std::string_view OLDER_GENERATION_TEXT
    = "这封邮件属于文件夹的旧代次（服务器的 UIDVALIDITY 已变），它的 UID 现在可能指向另一封邮件：请先同步再操作";

// Options for a loopback peer: INBOX, short time-outs, and no proxy variables unless a test sets its own.
inline Imap::ImapConnectOptions loopback_options(
    std::string host, std::uint16_t port, bool tls, std::string username, std::string password)
{
    Imap::ImapConnectOptions options;
    options.host = std::move(host);
    options.port = port;
    options.tls = tls;
    options.username = std::move(username);
    options.password = std::move(password);
    options.mailbox = "INBOX";
    options.connect_timeout = Imap::Milliseconds(5000);
    options.read_timeout = Imap::Milliseconds(5000);
    options.write_timeout = Imap::Milliseconds(5000);
    options.environment = [](char const*) -> std::optional<std::string> { return std::nullopt; };
    return options;
}

// tests/mail/fake_imap.py with one scenario; `lines()` are the command lines it received.
class FakeImap {
public:
    explicit FakeImap(Json const& scenario)
        : m_process({ "/usr/bin/python3", std::string(QUILL_SOURCE_DIR) + "/tests/mail/fake_imap.py", scenario.dump(),
                        (m_dir / "received.log").string() },
            true)
    {
        m_port = static_cast<std::uint16_t>(m_process.read_port("tests/mail/fake_imap.py"));
    }
    std::uint16_t port() const { return m_port; }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> lines;
        std::istringstream text(
            std::filesystem::exists(m_dir / "received.log") ? read_text(m_dir / "received.log") : "");
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    bool received(std::string_view verb) const
    {
        return std::ranges::any_of(lines(), [&](auto const& line) { return line.find(verb) != std::string::npos; });
    }

private:
    TempDir m_dir;
    ChildProcess m_process;
    std::uint16_t m_port { 0 };
};

inline UiError split_ui_error(std::string_view value)
{
    UiError result;
    if (value.size() < 2 || value.front() != UI_ERROR_MARK) {
        result.text = std::string(value);
        return result;
    }
    auto close = value.find(UI_ERROR_MARK, 1);
    auto head = value.substr(1, close - 1);
    result.text = std::string(value.substr(close + 1));
    auto bar = head.find('|');
    result.code = std::string(head.substr(0, bar));
    while (bar != std::string_view::npos) {
        head.remove_prefix(bar + 1);
        bar = head.find('|');
        result.params.emplace_back(head.substr(0, bar));
    }
    return result;
}

} // namespace Quill::Testing
