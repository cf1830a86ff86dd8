/*
 * Finds the files served to the interface and gives each a MIME type from its name. A lookup takes
 * the path as it stands and returns the file's own copy of the bytes, or nothing. Sources can be
 * compressed tables, files in memory, or two sources tried in order.
 */
#include "platform/Assets.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <utility>

namespace Quill::Platform {

std::string_view mime_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types { {
        { ".css", "text/css" },
        { ".gif", "image/gif" },
        { ".html", "text/html" },
        { ".ico", "image/x-icon" },
        { ".jpeg", "image/jpeg" },
        { ".jpg", "image/jpeg" },
        { ".js", "text/javascript" },
        { ".json", "application/json" },
        { ".map", "application/json" },
        { ".md", "text/markdown" },
        { ".mjs", "text/javascript" },
        { ".png", "image/png" },
        { ".svg", "image/svg+xml" },
        { ".txt", "text/plain" },
        { ".wasm", "application/wasm" },
        { ".webp", "image/webp" },
        { ".woff", "font/woff" },
        { ".woff2", "font/woff2" },
        { ".ttf", "font/ttf" },
    } };
    auto slash = path.rfind('/');
    // Only the last path segment is searched for a dot, so "/v1.2/LICENSE" has no extension and
    // gets text/plain.
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return name == "LICENSE" ? "text/plain" : "application/octet-stream";
    auto extension = name.substr(dot);
    // The whole extension is compared, case included: "app.min.js" gives ".js", and ".js" never
    // matches ".json".
    for (auto const& [suffix, type] : types) {
        if (suffix == extension)
            return type;
    }
    return "application/octet-stream";
}

std::optional<AssetFile> EmbeddedAssets::lookup(std::string_view path) const
{
    // The binary search depends on the table being sorted by path. It stops at the first entry not
    // below `path`, which may be a different file, hence the equality check.
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), path,
        [](EmbeddedEntry const& entry, std::string_view wanted) { return entry.path < wanted; });
    if (found == m_entries.end() || found->path != path)
        return std::nullopt;
    std::string bytes(found->original_size, '\0');
    // Passed in as the room in the buffer and set by the decoder to the bytes written; a result
    // shorter than the table's size is refused too.
    std::size_t decoded_size = bytes.size();
    auto status = BrotliDecoderDecompress(
        found->compressed_size, found->compressed, &decoded_size, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != found->original_size)
        return std::nullopt;
    return AssetFile { std::move(bytes), mime_type_for(path) };
}

std::optional<AssetFile> MemoryAssets::lookup(std::string_view path) const
{
    auto found = m_files.find(path);
    if (found == m_files.end())
        return std::nullopt;
    return AssetFile { found->second, mime_type_for(path) };
}

// The second source is also asked when the first has the path but cannot decompress it. Both are
// held by reference and must outlive this object.
std::optional<AssetFile> LayeredAssets::lookup(std::string_view path) const
{
    if (auto file = m_first.lookup(path))
        return file;
    return m_second.lookup(path);
}

} // namespace Quill::Platform
