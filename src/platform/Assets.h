#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quill::Platform {

// One file served to our interface views.
struct AssetFile {
    std::string bytes;
    std::string_view mime;
};

// The files our scheme serves, looked up by exact, case-sensitive path beginning with "/".
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual std::optional<AssetFile> lookup(std::string_view path) const = 0;
};

// The MIME type for a path, by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

// One entry of a table generated at build time: the path and the file compressed with brotli.
struct EmbeddedEntry {
    std::string_view path;
    unsigned char const* compressed;
    std::size_t compressed_size;
    std::size_t original_size;
};

// A table of embedded files sorted by path (byte order), decompressed on lookup.
class EmbeddedAssets final : public AssetSource {
public:
    explicit EmbeddedAssets(std::span<EmbeddedEntry const> entries)
        : m_entries(entries)
    {
    }
    std::optional<AssetFile> lookup(std::string_view path) const override;
    std::size_t size() const { return m_entries.size(); }

private:
    std::span<EmbeddedEntry const> m_entries;
};

// Files held in memory (tests and pages made at run time).
class MemoryAssets final : public AssetSource {
public:
    void add(std::string path, std::string bytes) { m_files[std::move(path)] = std::move(bytes); }
    std::optional<AssetFile> lookup(std::string_view path) const override;

private:
    std::map<std::string, std::string, std::less<>> m_files;
};

// The first source that has the path wins.
class LayeredAssets final : public AssetSource {
public:
    LayeredAssets(AssetSource const& first, AssetSource const& second)
        : m_first(first)
        , m_second(second)
    {
    }
    std::optional<AssetFile> lookup(std::string_view path) const override;

private:
    AssetSource const& m_first;
    AssetSource const& m_second;
};

} // namespace Quill::Platform

namespace Quill::Platform {

// The interface folder of the repository, compiled in (library quill_interface_assets).
EmbeddedAssets const& interface_assets();

} // namespace Quill::Platform
