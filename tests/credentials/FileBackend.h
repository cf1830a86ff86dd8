#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <string>

namespace Quill::Testing {

// Points the credential store at a development file in a throw-away folder for the life of the object.
struct FileBackend {
    FileBackend()
        : store("ZVK_CREDENTIAL_STORE", std::string(" FILE "))
    {
        store.set("ZVK_CREDENTIAL_FILE", file().string());
    }
    std::filesystem::path file() const { return dir / "nested/dev-credentials.json"; }
    TempDir dir;
    ScopedEnv store;
};

} // namespace Quill::Testing
