#pragma once

#include "common/Error.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Every secret lives here, never in the database: in the desktop's secret store, or in the development
// credential file when ZVK_CREDENTIAL_STORE says "file". The backend is chosen again on every call.

inline constexpr char const* MAIL_CREDENTIAL_SERVICE = "com.brackenfel.quillstrand";
inline constexpr char const* AI_CREDENTIAL_SERVICE = "com.brackenfel.quillstrand.ai";
inline constexpr char const* SYNC_CREDENTIAL_SERVICE = "velmorune.mail-sync";

bool credential_backend_is_file();
std::filesystem::path dev_credentials_path();

ErrorOr<std::optional<std::string>> cred_read(std::string_view service, std::string_view account);
ErrorOr<void> cred_write(std::string_view service, std::string_view account, std::string_view secret);
ErrorOr<void> cred_delete(std::string_view service, std::string_view account);

// The account name of a scoped secret: "<active id>::<name>" while an account scope is chosen, else the name.
std::string scoped_credential_account(std::string_view name);

// A scoped secret (mail passwords, Gmail tokens, MCP values): read under the scoped name; an entry found only under
// the bare name (written before data scopes existed) is moved to the scoped name on this first read. A failed move
// leaves the bare entry in place and does not fail the read.
ErrorOr<std::optional<std::string>> cred_read_scoped(std::string_view service, std::string_view name);

using CredentialMap = std::map<std::string, std::string>;

// The file backend's halves. The key of a secret is "<byte length of service>:<service><account>".
std::string dev_credentials_key(std::string_view service, std::string_view account);
ErrorOr<CredentialMap> dev_credentials_load(std::filesystem::path const& path);
ErrorOr<void> dev_credentials_save(std::filesystem::path const& path, CredentialMap const& map);
} // namespace Quill
