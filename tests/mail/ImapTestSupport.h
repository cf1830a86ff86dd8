#pragma once

#include "common/Error.h"
#include "mail/imap/ImapConnection.h"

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
