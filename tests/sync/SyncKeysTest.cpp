#include "sync/SyncKeys.h"
#include "credentials/Credentials.h"
#include "support/TestSupport.h"
#include "sync/SyncTestSupport.h"

#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace Quill;
using namespace Quill::Testing;

namespace {

constexpr char const* FIXTURE_KEY = "/v/pkoZlcxxtao+UZzCDCP7/6ZKGZXMcbWqPlGcwgwg=";
constexpr char const* TC15_BLOB
    = "yv66vvrO263eyviIUi3B8JlWfQf0fzejKoRCfWQ6jNy/5cDJdZiivSVV0aqMsI5IWQ27PaewixBWgog4xfYeY"
      "5O6egq8yfZiiYAVrbCU2sXZNHG97BpQInDjzGw=";
constexpr char const* TC15_PLAIN = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                   "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";

std::string derive_hex(
    std::string_view password, std::string_view salt, ScryptParameters parameters, std::size_t length)
{
    std::string out(length, '\0');
    auto derived = sync_scrypt(password, salt, parameters, reinterpret_cast<std::uint8_t*>(out.data()), length);
    EXPECT_TRUE(derived) << derived.error().to_string();
    return hex_lower(out);
}

std::string python_scrypt(std::string_view password, std::string_view salt)
{
    auto output
        = command_output(fmt::format("/usr/bin/python3 -c \"import hashlib;print(hashlib.scrypt(b'{}',salt=b'{}',"
                                     "n=32768,r=8,p=1,dklen=32,maxmem=2**26).hex())\"",
            password, salt));
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

} // namespace

TEST(SyncKdf, PublishedVectorsAndTheProductionParameters)
{
    struct Case {
        char const* password;
        char const* salt;
        ScryptParameters parameters;
        char const* hex;
    };
    Case const cases[] = {
        { "", "", { 16, 1, 1, 64ull << 20 },
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2"
            "e0d3628cf35e20c38d18906" },
        { "password", "NaCl", { 1024, 8, 16, 64ull << 20 },
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb9"
            "4a83ee6d8360cbdfa2cc0640" },
        { "pleaseletmein", "SodiumChloride", { 16384, 8, 1, 64ull << 20 },
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc"
            "0d651e40dfcf017b45575887" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(derive_hex(c.password, c.salt, c.parameters, 64), c.hex) << c.password;

    auto kek = sync_derive_kek("correct horse", "0123456789abcdef");
    ASSERT_TRUE(kek);
    std::string expected = "a6e1c5f30b25e0fe6d47724036c0a579988e41eb3ed39298d8fa076d41293064";
    EXPECT_EQ(hex_lower(kek->view()), expected);
    EXPECT_EQ(python_scrypt("correct horse", "0123456789abcdef"), expected);
    // The password is taken as typed: surrounding spaces change the key.
    EXPECT_NE(hex_lower(sync_derive_kek(" correct horse ", "0123456789abcdef")->view()), expected);
    // Without a raised cap the production cost does not fit.
    EXPECT_FALSE(sync_scrypt("x", "y", { 32768, 8, 1, 16ull << 20 }, kek->data(), 32));
}

TEST(SyncKdf, LargeVectorWithARaisedCap)
{
    if (!std::getenv("QUILL_SLOW_TESTS"))
        GTEST_SKIP() << "1 GiB working area; set QUILL_SLOW_TESTS=1";
    EXPECT_EQ(derive_hex("pleaseletmein", "SodiumChloride", { 1048576, 8, 1, 1100ull << 20 }, 64),
        "2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa478e56fd8f4ba5d09ffa1c6d927c40f4c337304049e8a952"
        "fb"
        "cbf45c6fa77a41a4");
}

TEST(SyncSeal, GcmReferenceCasesOpenAsBlobs)
{
    std::string zero_key(32, '\0');
    std::string zero_nonce(12, '\0');
    struct Case {
        std::string key;
        std::string blob;
        std::string plain;
    };
    Case const cases[] = {
        { zero_key, zero_nonce + from_hex("530f8afbc74536b9a963b4f1c4cb738b"), "" },
        { zero_key, zero_nonce + from_hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"),
            std::string(16, '\0') },
        { *base64_decode_strict(FIXTURE_KEY), *base64_decode_strict(TC15_BLOB), from_hex(TC15_PLAIN) },
    };
    for (auto const& c : cases) {
        auto opened = sync_open(SyncKey(c.key), c.blob);
        ASSERT_TRUE(opened) << opened.error().to_string();
        EXPECT_EQ(*opened, c.plain);
    }
}

TEST(SyncSeal, EveryFlippedByteAndEveryShortLengthIsRefused)
{
    auto key = key_of(FIXTURE_KEY);
    auto blob = *base64_decode_strict(TC15_BLOB);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto changed = blob;
        changed[i] = char(changed[i] ^ 0x01);
        auto opened = sync_open(key, changed);
        ASSERT_FALSE(opened) << i;
        EXPECT_EQ(code_of(opened.error()), "sync.bad_password") << i;
    }
    struct Case {
        std::size_t length;
        char const* code;
    };
    for (auto c : { Case { 0, "sync.corrupt" }, Case { 12, "sync.corrupt" }, Case { 13, "sync.bad_password" },
             Case { 27, "sync.bad_password" }, Case { 28, "sync.bad_password" } }) {
        auto opened = sync_open(key, blob.substr(0, c.length));
        ASSERT_FALSE(opened) << c.length;
        EXPECT_EQ(code_of(opened.error()), c.code) << c.length;
        EXPECT_EQ(opened.error().kind(), Error::Kind::Invalid);
    }
    auto short_text = sync_open(key, std::string(12, 'x'));
    EXPECT_EQ(short_text.error().to_string(), ui_error_string("sync.corrupt", {}, "云端那份配置已损坏（长度不对）。"));
}

TEST(SyncSeal, FreshNonceEverySealAndEmptyPlaintext)
{
    auto key = key_of(FIXTURE_KEY);
    auto first = *sync_seal(key, "同一段明文");
    auto second = *sync_seal(key, "同一段明文");
    EXPECT_NE(first, second);
    EXPECT_EQ(*sync_open(key, first), "同一段明文");
    EXPECT_EQ(*sync_open(key, second), "同一段明文");
    auto empty = *sync_seal(key, "");
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(*sync_open(key, empty), "");
    auto other = key_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    EXPECT_EQ(code_of(sync_open(other, first).error()), "sync.bad_password");
}

TEST(SyncWrap, UnwrapsTheFixtureAndRefusesOtherLengths)
{
    auto salt = *base64_decode_strict("MDEyMzQ1Njc4OWFiY2RlZg==");
    auto kek = *sync_derive_kek("correct horse", salt);
    auto dek = sync_unwrap_key(kek, "oKGio6SlpqeoqaqrGJlo6grB6/leGOK0Ka5T6mWZ98uHNvQBtJz6dzedqukS2XaBdja8guuauQvGmeWz");
    ASSERT_TRUE(dek) << dek.error().to_string();
    std::string expected;
    for (int i = 0; i < 32; ++i)
        expected.push_back(char(i));
    EXPECT_EQ(dek->view(), expected);

    // An authentic wrap of 33 or 31 bytes is refused, naming the length.
    for (std::size_t length : { 31u, 33u }) {
        auto wrapped = base64_encode(*sync_seal(kek, std::string(length, 'k')));
        auto refused = sync_unwrap_key(kek, wrapped);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
            ui_error_string("sync.corrupt", { std::to_string(length) }, "云端那份配置已损坏。"));
    }
    auto not_base64 = sync_unwrap_key(kek, "oKGi o6Sl");
    ASSERT_FALSE(not_base64);
    EXPECT_EQ(code_of(not_base64.error()), "sync.corrupt");
    auto wrong_password = sync_unwrap_key(*sync_derive_kek("correct horse ", salt),
        "oKGio6SlpqeoqaqrGJlo6grB6/leGOK0Ka5T6mWZ98uHNvQBtJz6dzedqukS2XaBdja8guuauQvGmeWz");
    EXPECT_EQ(code_of(wrong_password.error()), "sync.bad_password");

    // A fresh wrap differs every time and unwraps to the same key.
    auto first = *sync_wrap_key(kek, *dek);
    EXPECT_EQ(first.size(), 80u);
    EXPECT_NE(first, *sync_wrap_key(kek, *dek));
    EXPECT_EQ(sync_unwrap_key(kek, first)->view(), expected);
}

TEST(SyncStoredKey, ReadsChecksAndReportsWithoutTheKey)
{
    struct Case {
        std::optional<std::string> stored;
        char const* code; // null: read
        bool present;
    };
    std::string good = base64_encode(std::string(32, 'k'));
    Case const cases[] = {
        { std::nullopt, nullptr, false },
        { good, nullptr, true },
        { base64_encode(std::string(31, 'k')), "sync.dek.len", false },
        { base64_encode(std::string(33, 'k')), "sync.dek.len", false },
        { good.substr(0, good.size() - 1), "sync.dek.b64", false },
        { good + "\n", "sync.dek.b64", false },
    };
    for (auto const& c : cases) {
        MemoryKeyStore store;
        if (c.stored)
            store.entries["dek"] = *c.stored;
        auto key = sync_read_dek(store);
        if (c.code) {
            ASSERT_FALSE(key);
            EXPECT_EQ(code_of(key.error()), c.code);
            EXPECT_EQ(key.error().text().find(*c.stored), std::string::npos);
            std::vector<std::string> lines;
            EXPECT_FALSE(sync_load_dek(store, [&](std::string_view line) { lines.emplace_back(line); }));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("[mail-sync] 读取 DEK 失败（keychain）：")) << lines[0];
        } else {
            ASSERT_TRUE(key);
            EXPECT_EQ(key->has_value(), c.present);
            std::vector<std::string> lines;
            sync_load_dek(store, [&](std::string_view line) { lines.emplace_back(line); });
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(SyncSalt, ChoiceOrder)
{
    MemoryKeyStore store;
    // The cloud's salt of any length wins.
    EXPECT_EQ(*sync_choose_salt("YWJj", store), "abc");
    // Not base64: 32 fresh bytes, not the stored salt.
    store.entries["salt"] = base64_encode("stored-salt");
    auto replaced = *sync_choose_salt("not base64!", store);
    EXPECT_EQ(replaced.size(), 32u);
    EXPECT_NE(replaced, *sync_choose_salt("not base64!", store));
    // No cloud salt: the stored one, then 16 fresh bytes.
    EXPECT_EQ(*sync_choose_salt(std::nullopt, store), "stored-salt");
    EXPECT_EQ(*sync_choose_salt("", store), "stored-salt");
    store.entries["salt"] = "@@";
    EXPECT_EQ(sync_read_local_salt(store), std::nullopt);
    EXPECT_EQ(sync_choose_salt(std::nullopt, store)->size(), 16u);
    store.fail_reads = true;
    EXPECT_EQ(sync_choose_salt(std::nullopt, store)->size(), 16u);
}

TEST(SyncStoredKey, StoringLogsEachFailedWriteAndGoesOn)
{
    MemoryKeyStore store;
    SyncKey dek(std::string(32, 'd'));
    std::vector<std::string> lines;
    auto log = [&](std::string_view line) { lines.emplace_back(line); };
    sync_store_keys(store, dek, "salt-bytes", log);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(store.entries["dek"], base64_encode(std::string(32, 'd')));
    EXPECT_EQ(store.entries["salt"], base64_encode("salt-bytes"));
    EXPECT_EQ(sync_read_dek(store)->value(), dek);

    store.fail_writes = true;
    sync_store_keys(store, dek, "salt-bytes", log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "unlock：写入 DEK 失败（本次同步仍生效，但重启后要重新登录）：写系统钥匙串失败：钥匙串已锁定");
    EXPECT_EQ(lines[1], "unlock：写入 salt 失败（同上）：写系统钥匙串失败：钥匙串已锁定");
}

TEST(SyncCredentialStore, FileBackendRoundTrip)
{
    TempDir dir;
    ScopedEnv backend("ZVK_CREDENTIAL_STORE", std::string("file"));
    backend.set("ZVK_CREDENTIAL_FILE", (dir / "dev-credentials.json").string());
    CredentialSyncKeyStore store;
    EXPECT_STREQ(store.backend_name(), "file");
    SyncKey dek(std::string(32, 'q'));
    std::vector<std::string> lines;
    sync_store_keys(store, dek, "0123456789abcdef", [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(sync_read_dek(store)->value(), dek);
    EXPECT_EQ(sync_read_local_salt(store), "0123456789abcdef");
    // The entries are per device: no account-scope prefix.
    EXPECT_TRUE(cred_read(SYNC_CREDENTIAL_SERVICE, "dek")->has_value());
}
