#pragma once

// libcurl's IMAP fetch of one message over a fresh connection: the reference the IMAP benchmarks compare with.

#include "support/Dovecot.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <optional>
#include <string>

namespace Quill::Bench {

inline std::size_t discard_curl_bytes(char*, std::size_t size, std::size_t count, void* total)
{
    *static_cast<std::size_t*>(total) += size * count;
    return size * count;
}

// The bytes received for the UID of INBOX, or curl's failure text.
inline std::optional<std::string> curl_fetch_uid(Testing::Dovecot const& server, std::int64_t uid, std::size_t& bytes)
{
    auto url = fmt::format("imaps://localhost:{}/INBOX;UID={}", server.imaps_port(), uid);
    auto ca = (server.dir() / "ca.pem").string();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, Testing::Dovecot::USER);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, Testing::Dovecot::PASSWORD);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_curl_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    auto code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
        return std::string(curl_easy_strerror(code));
    return std::nullopt;
}

} // namespace Quill::Bench
