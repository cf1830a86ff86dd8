#pragma once

#include "common/Error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

inline constexpr std::size_t SYNC_KEY_BYTES = 32;
inline constexpr std::size_t SYNC_NONCE_BYTES = 12;
inline constexpr std::size_t SYNC_TAG_BYTES = 16;
inline constexpr std::size_t SYNC_NEW_SALT_BYTES = 16;
inline constexpr std::size_t SYNC_REPLACEMENT_SALT_BYTES = 32;
inline constexpr char const* SYNC_DEK_ACCOUNT = "dek";
inline constexpr char const* SYNC_SALT_ACCOUNT = "salt";

// A 32-byte key that wipes itself when it goes.
class SyncKey {
public:
    SyncKey() = default;
    explicit SyncKey(std::string_view bytes);
    SyncKey(SyncKey const& other) = default;
    SyncKey& operator=(SyncKey const& other) = default;
    ~SyncKey();

    std::uint8_t const* data() const { return m_bytes.data(); }
    std::uint8_t* data() { return m_bytes.data(); }
    std::string_view view() const { return { reinterpret_cast<char const*>(m_bytes.data()), m_bytes.size() }; }
    bool operator==(SyncKey const& other) const = default;

private:
    std::array<std::uint8_t, SYNC_KEY_BYTES> m_bytes {};
};

// Where the device keeps its data key and salt. The real store is the credential store under
// SYNC_CREDENTIAL_SERVICE with the bare account names "dek" and "salt": the key belongs to the device, not to one
// account scope. Tests give each simulated device a store of its own.
class SyncKeyStore {
public:
    virtual ~SyncKeyStore() = default;
    virtual ErrorOr<std::optional<std::string>> read(std::string_view account) = 0;
    virtual ErrorOr<void> write(std::string_view account, std::string_view text) = 0;
    // "file" or "keychain", for the line that reports an unreadable key.
    virtual char const* backend_name() const = 0;
};

class CredentialSyncKeyStore final : public SyncKeyStore {
public:
    ErrorOr<std::optional<std::string>> read(std::string_view account) override;
    ErrorOr<void> write(std::string_view account, std::string_view text) override;
    char const* backend_name() const override;
};

// The stored data key: none when absent; `sync.dek.b64` when the text is not canonical base64, `sync.dek.len` when
// it does not hold 32 bytes; a storage error unchanged.
ErrorOr<std::optional<SyncKey>> sync_read_dek(SyncKeyStore& store);
// The same with every error written as one line to `error_line` (standard error in the product) and dropped.
std::optional<SyncKey> sync_load_dek(SyncKeyStore& store, std::function<void(std::string_view)> const& error_line);
// The stored salt; unreadable, absent or not base64 all give none.
std::optional<std::string> sync_read_local_salt(SyncKeyStore& store);
// The cloud's salt when it has one (32 fresh bytes when that text is not base64), else the stored one, else 16
// fresh bytes.
ErrorOr<std::string> sync_choose_salt(std::optional<std::string_view> cloud_salt_text, SyncKeyStore& store);

// scrypt with explicit parameters. `max_memory` caps the working area; the production parameters need 32 MiB.
struct ScryptParameters {
    std::uint64_t cost { 32768 };
    std::uint32_t block_size { 8 };
    std::uint32_t parallelism { 1 };
    std::uint64_t max_memory { 64ull << 20 };
};
ErrorOr<void> sync_scrypt(std::string_view password, std::string_view salt, ScryptParameters const& parameters,
    std::uint8_t* out, std::size_t out_length);
// The key-encryption key at the production parameters, over the password exactly as typed.
ErrorOr<SyncKey> sync_derive_kek(std::string_view password, std::string_view salt);

// nonce 12 ‖ AES-256-GCM ciphertext ‖ tag 16, no associated data. Fails only when the random source or the cipher
// library does.
ErrorOr<std::string> sync_seal(SyncKey const& key, std::string_view plaintext);
// `sync.corrupt` for 12 bytes or fewer, `sync.bad_password` for a short ciphertext or a tag that does not verify.
ErrorOr<std::string> sync_open(SyncKey const& key, std::string_view sealed);

// The data key sealed under the key-encryption key, as base64 text.
ErrorOr<std::string> sync_wrap_key(SyncKey const& kek, SyncKey const& dek);
// Base64 failure gives `sync.corrupt` with the decoder's message; an opened wrap must hold exactly 32 bytes, any
// other length is `sync.corrupt` with that length.
ErrorOr<SyncKey> sync_unwrap_key(SyncKey const& kek, std::string_view wrapped_text);

// Writes the data key, then the salt. A failed write is reported as a log line and the other write still happens:
// the keys stay good for the running unlock.
void sync_store_keys(SyncKeyStore& store, SyncKey const& dek, std::string_view salt,
    std::function<void(std::string_view)> const& log_line);

// Clears a buffer that held a secret.
void sync_wipe(std::string& bytes);

} // namespace Quill
