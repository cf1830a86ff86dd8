#include "credentials/Credentials.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"

#include <cerrno>
#include <fmt/format.h>
#include <mutex>

namespace Quill {

namespace fs = std::filesystem;

bool credential_backend_is_file()
{
    auto value = env_text("ZVK_CREDENTIAL_STORE");
    return value && equals_ignoring_ascii_case(trim_white_space(*value), "file");
}

fs::path dev_credentials_path()
{
    if (auto value = env_text("ZVK_CREDENTIAL_FILE")) {
        auto trimmed = trim_white_space(*value);
        if (!trimmed.empty())
            return fs::path(std::string(trimmed));
    }
    // The application config folder is where this platform keeps per-user settings of the application.
    if (auto config = Platform::default_path_resolver().app_config_dir())
        return *config / CREDENTIAL_FILE_NAME;
    return fs::path(".") / ".config" / APP_IDENTIFIER / CREDENTIAL_FILE_NAME;
}

std::string scoped_credential_account(std::string_view name)
{
    if (auto id = active_account_id())
        return fmt::format("{}::{}", *id, name);
    return std::string(name);
}

std::string dev_credentials_key(std::string_view service, std::string_view account)
{
    return fmt::format("{}:{}{}", service.size(), service, account);
}

static Error unreadable_file(fs::path const& path, std::string_view fault)
{
    return Error::invalid(fmt::format("开发构建的凭证文件读不了（{}）。删掉它再重新填一次：{}", fault, path.string()));
}

// A development credential file holds a few keys; anything larger is not ours.
static constexpr std::uint64_t DEV_CREDENTIALS_FILE_LIMIT = 1024 * 1024;

ErrorOr<CredentialMap> dev_credentials_load(fs::path const& path)
{
    std::error_code exists_error;
    if (!fs::exists(fs::symlink_status(path, exists_error)))
        return CredentialMap {};
    auto text = confined_read_own_file(path, DEV_CREDENTIALS_FILE_LIMIT);
    if (!text)
        return std::unexpected(confined_to_error(text.error()));
    if (!is_valid_utf8(*text))
        return std::unexpected(Error::io("stream did not contain valid UTF-8"));
    auto parsed = parse_json_strict(*text);
    if (!parsed)
        return std::unexpected(unreadable_file(path, parsed.error()));
    if (!parsed->is_object())
        return std::unexpected(
            unreadable_file(path, fmt::format("invalid type: {}, expected a map", json_type_name(*parsed))));
    CredentialMap map;
    for (auto const& [key, value] : parsed->items()) {
        if (!value.is_string())
            return std::unexpected(
                unreadable_file(path, fmt::format("invalid type: {}, expected a string", json_type_name(value))));
        map.emplace(key, value.get<std::string>());
    }
    return map;
}

ErrorOr<void> dev_credentials_save(fs::path const& path, CredentialMap const& map)
{
    // The file's folder is taken as ours: neither it nor the file is followed through a link.
    std::error_code unresolved;
    auto absolute = fs::absolute(path, unresolved);
    auto file = ConfinedPath::in_root(absolute.parent_path(), absolute.filename());
    if (!file)
        return std::unexpected(Error::io(file.error().text));
    if (auto created = confined_create_folders(*file->parent(), { .folder_mode = 0700, .exact_folder_mode = true });
        !created)
        return std::unexpected(Error::io(created.error().text));
    std::string text;
    try {
        Json object = Json::object();
        for (auto const& [key, value] : map) // std::map iterates in byte order
            object[key] = value;
        text = object.dump(2);
    } catch (nlohmann::json::exception const& failure) {
        return std::unexpected(Error::message(fmt::format("开发凭证文件编码失败：{}", failure.what())));
    }
    // A temporary sibling created 0600, then a rename: the secrets are never readable by others, not even
    // for a moment, and a crash leaves the old file whole.
    auto written = confined_replace_file(*file, text, {}, { .mode = 0600, .sync = true });
    if (!written)
        return std::unexpected(Error::io(written.error().text));
    return {};
}

static std::mutex s_file_lock;

static Error keychain_error(char const* code, std::string_view prefix, std::string const& detail)
{
    return Error::invalid(ui_error_string(code, { detail }, fmt::format("{}{}", prefix, detail)));
}

static std::string detail_of(Platform::SecretStore::Failure const& failure)
{
    if (failure.unavailable)
        return "Couldn't access platform secure storage: " + failure.description;
    return "Platform secure storage failure: " + failure.description;
}

ErrorOr<std::optional<std::string>> cred_read(std::string_view service, std::string_view account)
{
    if (credential_backend_is_file()) {
        std::lock_guard lock(s_file_lock);
        auto map = TRY(dev_credentials_load(dev_credentials_path()));
        auto found = map.find(dev_credentials_key(service, account));
        if (found == map.end())
            return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    auto stored = Platform::default_secret_store().read(service, account);
    if (!stored) {
        auto detail = detail_of(stored.error());
        if (stored.error().unavailable)
            return std::unexpected(keychain_error("cred.open", "打开系统钥匙串失败：", detail));
        return std::unexpected(keychain_error("cred.read", "读取系统钥匙串失败：", detail));
    }
    if (*stored && !is_valid_utf8(**stored))
        return std::unexpected(keychain_error("cred.read", "读取系统钥匙串失败：", "Data is not UTF-8 encoded"));
    return *stored;
}

ErrorOr<void> cred_write(std::string_view service, std::string_view account, std::string_view secret)
{
    if (credential_backend_is_file()) {
        std::lock_guard lock(s_file_lock);
        auto path = dev_credentials_path();
        auto map = TRY(dev_credentials_load(path));
        map[dev_credentials_key(service, account)] = std::string(secret);
        return dev_credentials_save(path, map);
    }
    auto written = Platform::default_secret_store().write(service, account, secret);
    if (!written) {
        auto detail = detail_of(written.error());
        if (written.error().unavailable)
            return std::unexpected(keychain_error("cred.open", "打开系统钥匙串失败：", detail));
        return std::unexpected(keychain_error("cred.write", "写入系统钥匙串失败：", detail));
    }
    return {};
}

ErrorOr<void> cred_delete(std::string_view service, std::string_view account)
{
    if (credential_backend_is_file()) {
        std::lock_guard lock(s_file_lock);
        auto path = dev_credentials_path();
        auto map = TRY(dev_credentials_load(path));
        if (map.erase(dev_credentials_key(service, account)) == 0)
            return {};
        return dev_credentials_save(path, map);
    }
    auto removed = Platform::default_secret_store().remove(service, account);
    if (!removed) {
        auto detail = detail_of(removed.error());
        if (removed.error().unavailable)
            return std::unexpected(keychain_error("cred.open", "打开系统钥匙串失败：", detail));
        return std::unexpected(keychain_error("cred.delete", "删除系统钥匙串条目失败：", detail));
    }
    return {};
}

ErrorOr<std::optional<std::string>> cred_read_scoped(std::string_view service, std::string_view name)
{
    auto account = scoped_credential_account(name);
    auto found = TRY(cred_read(service, account));
    if (found || account == name)
        return found;
    auto bare = TRY(cred_read(service, name));
    if (!bare)
        return std::optional<std::string>();
    // The secret read stands whatever the move does: the bare entry goes only once the scoped copy is written, so a
    // failed write never loses it, and a failed move is tried again on the next read.
    if (cred_write(service, account, *bare))
        (void)cred_delete(service, name);
    return bare;
}

} // namespace Quill
