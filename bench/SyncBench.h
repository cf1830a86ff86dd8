#pragma once

// What the cloud sync benchmarks share: the filler text of their generated rows and the reference they measure
// uploads against.

#include "BenchClock.h"
#include "sync/SyncKeys.h"

#include <benchmark/benchmark.h>
#include <iterator>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <zstd.h>

namespace Bench {

// Text of at least `length` bytes from a few words, Chinese among them; `seed` varies it.
inline std::string sync_filler(std::size_t length, int seed)
{
    static constexpr std::string_view words[]
        = { "同步", "note ", "plan ", "季度", "review ", "草稿", "ledger ", "明天 " };
    std::string text;
    for (int i = 0; text.size() < length; ++i)
        text += words[std::size_t(seed + i * 7) % std::size(words)];
    return text;
}

// One AES-256-GCM pass and one zstd level-1 pass over the bytes, timed.
inline double seal_and_zstd_seconds(std::string const& bytes, Quill::SyncKey const& key)
{
    auto start = Clock::now();
    std::string out(bytes.size() + 16, '\0');
    unsigned char nonce[12] = {};
    auto* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    int written = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
        reinterpret_cast<unsigned char const*>(bytes.data()), int(bytes.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &written);
    EVP_CIPHER_CTX_free(context);
    std::string compressed(ZSTD_compressBound(bytes.size()), '\0');
    auto size = ZSTD_compress(compressed.data(), compressed.size(), bytes.data(), bytes.size(), 1);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(out.data());
    return seconds_since(start);
}

} // namespace Bench
