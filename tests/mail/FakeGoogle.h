#pragma once

// The fake Google of tests/mail/fake_google.py (OAuth endpoints and the Gmail REST interface on loopback), with the
// process-wide endpoints pointed at it while it lives.

#include "common/Crypto.h"
#include "common/Url.h"
#include "mail/gmail/GmailAuth.h"
#include "net/Peers.h"

#include <stdexcept>
#include <string>

namespace Quill::Testing {

class FakeGoogle : public ScriptedServer {
public:
    FakeGoogle()
        : ScriptedServer("tests/mail/fake_google.py", {}, "/")
    {
        Gmail::set_google_endpoints(endpoints());
    }
    ~FakeGoogle() { Gmail::set_google_endpoints({}); }

    Gmail::GoogleEndpoints endpoints() const
    {
        return {
            .token_endpoint = url("/token"),
            .auth_endpoint = url("/o/oauth2/v2/auth"),
            .api_base = url("/gmail/v1"),
            .readonly_scope = "https://www.googleapis.com/auth/gmail.readonly",
        };
    }

    // {"messages": [...], "synthetic": N, "page_size": N, "profile": {...}} (see the script).
    void set_mailbox(Json const& mailbox) { control("POST", "/__mailbox", mailbox.dump()); }
    // Answers for the next requests whose path starts with each entry's "path".
    void script(Json const& answers) { control("POST", "/__script", answers.dump()); }
    // How the authorization endpoint redirects.
    void set_authorize(Json const& behaviour) { control("POST", "/__authorize", behaviour.dump()); }
    // Every access token issued so far stops working; refresh tokens stay.
    void revoke_access_tokens() { control("POST", "/__revoke_tokens", ""); }

    // The requests whose path starts with `prefix`.
    Json requests_to(std::string const& prefix)
    {
        Json found = Json::array();
        for (auto const& request : requests()) {
            if (request["path"].get<std::string>().starts_with(prefix))
                found.push_back(request);
        }
        return found;
    }

    // A token pair issued the way the sign-in gets one, for tests that start from stored credentials: runs the
    // authorization redirect without following it and exchanges the code.
    Gmail::Auth issue_auth(std::string const& client_id = "client-1", std::string const& client_secret = "secret-1")
    {
        std::string verifier(43, 'v');
        auto challenge
            = base64url_encode_unpadded(std::string_view(reinterpret_cast<char const*>(sha256(verifier).data()), 32));
        std::string redirect = "http://127.0.0.1:9";
        auto client = make_client(Net::ProxyMode::None, std::chrono::milliseconds(5000), 0);
        Net::HttpRequest request(Net::BodyLimit { 64 << 20 });
        request.url = url("/o/oauth2/v2/auth") + "?client_id=" + form_urlencode(client_id) + "&redirect_uri="
            + form_urlencode(redirect) + "&code_challenge=" + challenge + "&code_challenge_method=S256&state=s";
        auto answer = client.send(request);
        if (!answer || !answer->header("Location"))
            throw std::runtime_error("the fake did not redirect");
        auto location = std::string(*answer->header("Location"));
        auto query = location.substr(location.find('?') + 1);
        std::string code;
        for (auto const& [name, value] : form_urldecode_pairs(query)) {
            if (name == "code")
                code = value;
        }
        auto clients = Gmail::build_gmail_clients();
        auto auth
            = Gmail::gmail_exchange_code(*clients, url("/token"), client_id, client_secret, code, verifier, redirect);
        if (!auth)
            throw std::runtime_error(auth.error().to_string());
        return *auth;
    }
};

} // namespace Quill::Testing
