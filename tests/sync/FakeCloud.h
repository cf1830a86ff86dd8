#pragma once

#include "common/Crypto.h"
#include "common/Json.h"
#include "net/Peers.h"
#include "sync/SyncKeys.h"

#include <string>

namespace Quill::Testing {

// The fake cloud service of tests/sync/fake_cloud.py on 127.0.0.1, with its control requests.
class FakeCloud : public ScriptedServer {
public:
    FakeCloud()
        : ScriptedServer("tests/sync/fake_cloud.py", {}, "")
    {
    }
    Json post(std::string path, Json const& body)
    {
        auto text = control("POST", std::move(path), body.dump());
        auto parsed = parse_json_strict(text);
        return parsed ? *parsed : Json(text);
    }
    std::string inspect(std::string const& token, SyncKey const& dek)
    {
        return control("POST", "/__inspect", Json { { "token", token }, { "dek", base64_encode(dek.view()) } }.dump());
    }
    Json requests() { return Json::parse(control("GET", "/__requests", std::nullopt)); }
};

} // namespace Quill::Testing
