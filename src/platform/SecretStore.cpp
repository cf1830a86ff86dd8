#include "platform/SecretStore.h"

#include <libsecret/secret.h>
#include <mutex>

namespace Quill::Platform {

namespace {

SecretSchema const* schema()
{
    static SecretSchema const value = {
        "com.brackenfel.quillstrand.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

SecretStore::Failure failure_from(GError* error)
{
    SecretStore::Failure failure;
    failure.description = error && error->message ? error->message : "unknown error";
    // No bus, no daemon, or a collection that cannot be opened: the store itself is out of reach.
    failure.unavailable = error
        && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR
            || (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
            || (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
    if (error)
        g_error_free(error);
    return failure;
}

class LibsecretStore final : public SecretStore {
public:
    Outcome<std::optional<std::string>> read(std::string_view service, std::string_view account) override
    {
        std::string service_text(service), account_text(account);
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_text.c_str(),
            "account", account_text.c_str(), nullptr);
        if (error)
            return std::unexpected(failure_from(error));
        if (!value)
            return std::optional<std::string>();
        gsize length = 0;
        char const* data = secret_value_get(value, &length);
        std::string bytes(data ? data : "", data ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(bytes));
    }

    Outcome<void> write(std::string_view service, std::string_view account, std::string_view secret) override
    {
        std::string service_text(service), account_text(account);
        auto label = service_text + " " + account_text;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
            nullptr, &error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
        secret_value_unref(value);
        if (!stored || error)
            return std::unexpected(failure_from(error));
        return {};
    }

    Outcome<void> remove(std::string_view service, std::string_view account) override
    {
        std::string service_text(service), account_text(account);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service_text.c_str(), "account",
            account_text.c_str(), nullptr);
        if (error)
            return std::unexpected(failure_from(error));
        return {};
    }
};

std::mutex s_store_lock;
std::unique_ptr<SecretStore> s_store;

}

std::unique_ptr<SecretStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

SecretStore& default_secret_store()
{
    std::lock_guard lock(s_store_lock);
    if (!s_store)
        s_store = make_libsecret_store();
    return *s_store;
}

void set_default_secret_store(std::unique_ptr<SecretStore> store)
{
    std::lock_guard lock(s_store_lock);
    s_store = std::move(store);
}

}
