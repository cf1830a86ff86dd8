#pragma once

#include "storage/Database.h"
#include "storage/DbError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quill {

// The request shape of an AI service: OpenAI-compatible chat completions or Anthropic-style messages.
enum class AiKind {
    OpenAi,
    Anthropic,
};

char const* ai_kind_text(AiKind kind);

// One AI service the user configured. The key is never here: it lives in the credential store, `has_key` says
// whether one was saved through us.
struct AiProvider {
    std::string id;
    AiKind kind { AiKind::OpenAi };
    std::string name;
    std::string base_url;
    std::string model;
    bool has_key { false };
    bool is_active { false };
};

inline constexpr char const* AI_PROVIDER_COLUMNS = "id, kind, name, base_url, model, has_key, is_active";

DbResult<AiKind> ai_provider_kind_parse(std::string_view text);
DbResult<AiProvider> ai_provider_from_row(Statement& row);
DbResult<std::optional<AiProvider>> ai_provider_by_id(Connection const& connection, std::string_view id);
DbResult<std::optional<AiProvider>> ai_provider_active_row(Connection const& connection);
// The active provider; no active row is the "no AI service saved" message.
DbResult<AiProvider> ai_active_provider(Connection const& connection);

// Trims the base URL (and every trailing "/") and the model and checks them; the caller fills id and name.
DbResult<AiProvider> ai_provider_draft_check(AiKind kind, std::string_view base_url, std::string_view model);

// The credential-store account of a provider's key: "default" or "provider:<id>", prefixed with the active scope
// ("<scope>::", the guest scope included).
std::string ai_key_account(std::string_view provider_id);

// The in-memory key cache. Entries are keyed by the full credential account name, which carries the scope, so a
// provider id that exists in two scopes never shares a key between them. `key` none records "no key stored".
void ai_key_cache_put(std::string_view provider_id, std::optional<std::string> key);
// Drops the entry of this provider in the active scope (provider deletion).
void ai_key_cache_remove(std::string_view provider_id);
// Empties the cache; for tests that change the credential store behind its back.
void ai_key_cache_clear_for_testing();

// The key of one provider: cache, then the credential store (carrying a pre-scope key into the signed-in scope).
DbResult<std::optional<std::string>> ai_key_load(Connection const& connection, std::string_view provider_id);

// A key to be saved must be one line of printable text: control characters (a pasted line break, a tab) would
// corrupt the request header it travels in.
DbResult<void> ai_key_text_check(std::string_view key);
// A key never travels in clear text across the network: refused for a plain http:// address whose host is not
// on this machine or the local network. A blank key passes.
DbResult<void> ai_key_transport_check(std::string_view base_url, std::string_view key);
// The same refusal whatever the key: for an address that would receive a key saved earlier.
DbResult<void> ai_key_transport_refusal(std::string_view base_url);
// Scheme, host and port of two addresses are equal (default ports filled in, case ignored in scheme and host).
bool ai_same_origin(std::string_view a, std::string_view b);

// Writers.
DbResult<std::vector<AiProvider>> ai_provider_rows(Connection const& connection);
DbResult<AiProvider> ai_provider_upsert(Connection const& connection, std::optional<std::string> const& id,
    std::string_view name, AiKind kind, std::string_view base_url, std::string_view model);
DbResult<void> ai_provider_set_key(Connection const& connection, std::string_view id, std::string_view key);
DbResult<void> ai_provider_set_active(Connection const& connection, std::string_view id);
DbResult<void> ai_provider_remove_row(Connection const& connection, std::string_view id);
DbResult<void> ai_provider_delete_key(std::string_view id);
DbResult<int> ai_provider_set_has_key(Connection const& connection, std::string_view id, bool flag);

// The identity of a service across devices: kind, base URL and model, trimmed, trailing "/" removed from the
// URL, ASCII lower case.
struct AiIdentity {
    std::string kind;
    std::string base_url;
    std::string model;
    bool operator==(AiIdentity const&) const = default;
};
AiIdentity ai_identity(std::string_view kind, std::string_view base_url, std::string_view model);

DbResult<void> ai_deleted_mark_alive(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model);
DbResult<void> ai_deleted_mark_deleted(
    Connection const& connection, std::string_view kind, std::string_view base_url, std::string_view model);

inline constexpr char const* AI_NO_PROVIDER_TEXT
    = "还没有保存 AI 服务配置。到「设置」→「AI 服务」选一个服务商（国内可直接用 "
      "DeepSeek），填好密钥后点「保存」；保存一次，全软件通用。";

} // namespace Quill
