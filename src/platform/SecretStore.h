#pragma once

#include "common/Result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quill::Platform {

// The desktop's store of generic passwords, addressed by service and account. Failures carry the platform's
// description; `unavailable` tells that the store itself could not be reached (no session bus, no daemon, locked).
class SecretStore {
public:
    struct Failure {
        bool unavailable { false };
        std::string description;
    };
    template<typename T>
    using Outcome = std::expected<T, Failure>;

    virtual ~SecretStore() = default;
    // The stored bytes, or nothing when no item exists.
    virtual Outcome<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    virtual Outcome<void> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Succeeds when no item existed.
    virtual Outcome<void> remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the desktop session, through libsecret.
std::unique_ptr<SecretStore> make_libsecret_store();

// The process's store: the Secret Service unless a test installed another.
SecretStore& default_secret_store();
void set_default_secret_store(std::unique_ptr<SecretStore> store);

}
