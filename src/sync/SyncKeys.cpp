#include "sync/SyncKeys.h"

#include "common/Crypto.h"
#include "credentials/Credentials.h"

#include <fmt/format.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace Quill {

namespace {

constexpr char const* OPEN_SHORT_TEXT = "云端那份配置已损坏（长度不对）。";
constexpr char const* BAD_PASSWORD_TEXT
    = "解不开云端那份配置：多半是账号密码改过了。用当前密码重新登录一次即可重新同步。";

Error corrupt_length()
{
    return Error::invalid(ui_error_string("sync.corrupt", {}, OPEN_SHORT_TEXT));
}
Error bad_password()
{
    return Error::invalid(ui_error_string("sync.bad_password", {}, BAD_PASSWORD_TEXT));
}
Error corrupt_with(std::string_view detail)
{
    return Error::invalid(ui_error_string("sync.corrupt", { detail }, "云端那份配置已损坏。"));
}
Error cipher_failure(char const* step)
{
    return Error::message(fmt::format("AES-256-GCM: {} failed", step));
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

ErrorOr<std::string> fresh_bytes(std::size_t length)
{
    std::string bytes(length, '\0');
    TRY(random_bytes(bytes.data(), bytes.size()));
    return bytes;
}

} // namespace

SyncKey::SyncKey(std::string_view bytes)
{
    std::copy_n(bytes.data(), std::min(bytes.size(), m_bytes.size()), reinterpret_cast<char*>(m_bytes.data()));
}

SyncKey::~SyncKey()
{
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

void sync_wipe(std::string& bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

ErrorOr<std::optional<std::string>> CredentialSyncKeyStore::read(std::string_view account)
{
    return cred_read(SYNC_CREDENTIAL_SERVICE, account);
}

ErrorOr<void> CredentialSyncKeyStore::write(std::string_view account, std::string_view text)
{
    return cred_write(SYNC_CREDENTIAL_SERVICE, account, text);
}

char const* CredentialSyncKeyStore::backend_name() const
{
    return credential_backend_is_file() ? "file" : "keychain";
}

ErrorOr<std::optional<SyncKey>> sync_read_dek(SyncKeyStore& store)
{
    auto text = TRY(store.read(SYNC_DEK_ACCOUNT));
    if (!text)
        return std::optional<SyncKey> {};
    auto decoded = base64_decode_strict(*text);
    sync_wipe(*text);
    if (!decoded)
        return std::unexpected(Error::invalid(ui_error_string(
            "sync.dek.b64", { decoded.error() }, fmt::format("同步密钥不是合法 base64：{}", decoded.error()))));
    if (decoded->size() != SYNC_KEY_BYTES) {
        sync_wipe(*decoded);
        return std::unexpected(Error::invalid(ui_error_string("sync.dek.len", {}, "同步密钥长度不是 32 字节")));
    }
    SyncKey key(*decoded);
    sync_wipe(*decoded);
    return std::optional<SyncKey>(key);
}

std::optional<SyncKey> sync_load_dek(SyncKeyStore& store, std::function<void(std::string_view)> const& error_line)
{
    auto key = sync_read_dek(store);
    if (!key) {
        error_line(fmt::format("[mail-sync] 读取 DEK 失败（{}）：{}", store.backend_name(), key.error().to_string()));
        return std::nullopt;
    }
    return *key;
}

std::optional<std::string> sync_read_local_salt(SyncKeyStore& store)
{
    auto text = store.read(SYNC_SALT_ACCOUNT);
    if (!text || !*text)
        return std::nullopt;
    auto decoded = base64_decode_strict(**text);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

ErrorOr<std::string> sync_choose_salt(std::optional<std::string_view> cloud_salt_text, SyncKeyStore& store)
{
    if (cloud_salt_text && !cloud_salt_text->empty()) {
        auto decoded = base64_decode_strict(*cloud_salt_text);
        if (decoded)
            return *decoded;
        return fresh_bytes(SYNC_REPLACEMENT_SALT_BYTES);
    }
    if (auto local = sync_read_local_salt(store))
        return *local;
    return fresh_bytes(SYNC_NEW_SALT_BYTES);
}

ErrorOr<void> sync_scrypt(std::string_view password, std::string_view salt, ScryptParameters const& parameters,
    std::uint8_t* out, std::size_t out_length)
{
    // The legacy EVP_PBE_scrypt with its default cap refuses the production cost; the KDF interface takes the cap
    // as a parameter.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    if (!kdf)
        return std::unexpected(Error::message("scrypt: not available"));
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!context)
        return std::unexpected(Error::message("scrypt: no context"));
    std::uint64_t cost = parameters.cost;
    std::uint32_t block_size = parameters.block_size;
    std::uint32_t parallelism = parameters.parallelism;
    std::uint64_t max_memory = parameters.max_memory;
    OSSL_PARAM list[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &cost),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &block_size),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &parallelism),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory),
        OSSL_PARAM_construct_end(),
    };
    int derived = EVP_KDF_derive(context, out, out_length, list);
    EVP_KDF_CTX_free(context);
    if (derived != 1)
        return std::unexpected(Error::message("scrypt: derivation failed"));
    return {};
}

ErrorOr<SyncKey> sync_derive_kek(std::string_view password, std::string_view salt)
{
    SyncKey key;
    TRY(sync_scrypt(password, salt, ScryptParameters {}, key.data(), SYNC_KEY_BYTES));
    return key;
}

ErrorOr<std::string> sync_seal(SyncKey const& key, std::string_view plaintext)
{
    std::string sealed(SYNC_NONCE_BYTES + plaintext.size() + SYNC_TAG_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    TRY(random_bytes(out, SYNC_NONCE_BYTES));
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(cipher_failure("context"));
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1)
        return std::unexpected(cipher_failure("init"));
    int written = 0;
    // EVP takes int lengths: feed large documents in pieces.
    std::size_t done = 0;
    while (done < plaintext.size()) {
        int piece = int(std::min<std::size_t>(plaintext.size() - done, 1 << 30));
        if (EVP_EncryptUpdate(context.get(), out + SYNC_NONCE_BYTES + done, &written,
                reinterpret_cast<unsigned char const*>(plaintext.data()) + done, piece)
            != 1)
            return std::unexpected(cipher_failure("encrypt"));
        done += std::size_t(written);
    }
    if (EVP_EncryptFinal_ex(context.get(), out + SYNC_NONCE_BYTES + done, &written) != 1)
        return std::unexpected(cipher_failure("final"));
    if (EVP_CIPHER_CTX_ctrl(
            context.get(), EVP_CTRL_GCM_GET_TAG, int(SYNC_TAG_BYTES), out + SYNC_NONCE_BYTES + plaintext.size())
        != 1)
        return std::unexpected(cipher_failure("tag"));
    return sealed;
}

ErrorOr<std::string> sync_open(SyncKey const& key, std::string_view sealed)
{
    if (sealed.size() <= SYNC_NONCE_BYTES)
        return std::unexpected(corrupt_length());
    if (sealed.size() < SYNC_NONCE_BYTES + SYNC_TAG_BYTES)
        return std::unexpected(bad_password());
    auto const* in = reinterpret_cast<unsigned char const*>(sealed.data());
    std::size_t length = sealed.size() - SYNC_NONCE_BYTES - SYNC_TAG_BYTES;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::unexpected(cipher_failure("context"));
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1)
        return std::unexpected(cipher_failure("init"));
    std::string plaintext(length, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int written = 0;
    std::size_t done = 0;
    while (done < length) {
        int piece = int(std::min<std::size_t>(length - done, 1 << 30));
        if (EVP_DecryptUpdate(context.get(), out + done, &written, in + SYNC_NONCE_BYTES + done, piece) != 1) {
            sync_wipe(plaintext);
            return std::unexpected(cipher_failure("decrypt"));
        }
        done += std::size_t(written);
    }
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(SYNC_TAG_BYTES),
            const_cast<unsigned char*>(in + SYNC_NONCE_BYTES + length))
        != 1) {
        sync_wipe(plaintext);
        return std::unexpected(cipher_failure("tag"));
    }
    // The final step compares the tag in constant time.
    if (EVP_DecryptFinal_ex(context.get(), out + done, &written) != 1) {
        sync_wipe(plaintext);
        return std::unexpected(bad_password());
    }
    return plaintext;
}

ErrorOr<std::string> sync_wrap_key(SyncKey const& kek, SyncKey const& dek)
{
    auto sealed = TRY(sync_seal(kek, dek.view()));
    return base64_encode(sealed);
}

ErrorOr<SyncKey> sync_unwrap_key(SyncKey const& kek, std::string_view wrapped_text)
{
    auto sealed = base64_decode_strict(wrapped_text);
    if (!sealed)
        return std::unexpected(corrupt_with(sealed.error()));
    auto opened = TRY(sync_open(kek, *sealed));
    if (opened.size() != SYNC_KEY_BYTES) {
        auto length = std::to_string(opened.size());
        sync_wipe(opened);
        return std::unexpected(corrupt_with(length));
    }
    SyncKey key(opened);
    sync_wipe(opened);
    return key;
}

void sync_store_keys(SyncKeyStore& store, SyncKey const& dek, std::string_view salt,
    std::function<void(std::string_view)> const& log_line)
{
    // The failure is the keychain error's readable text; the storage error's own text carries no secret.
    auto keychain_text = [](Error const& error) { return fmt::format("写系统钥匙串失败：{}", error.to_string()); };
    auto dek_text = base64_encode(dek.view());
    auto stored = store.write(SYNC_DEK_ACCOUNT, dek_text);
    sync_wipe(dek_text);
    if (!stored)
        log_line(fmt::format(
            "unlock：写入 DEK 失败（本次同步仍生效，但重启后要重新登录）：{}", keychain_text(stored.error())));
    auto salt_stored = store.write(SYNC_SALT_ACCOUNT, base64_encode(salt));
    if (!salt_stored)
        log_line(fmt::format("unlock：写入 salt 失败（同上）：{}", keychain_text(salt_stored.error())));
}

} // namespace Quill
