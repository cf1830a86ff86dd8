// Titles, folders and uids of documents reach file names on disk, and synced rows carry any bytes: the name rules
// must always give harmless, valid names, and the title rules valid UTF-8.
#include "common/TextShape.h"
#include "common/Unicode.h"
#include "docs/Mirror.h"
#include "docs/Store.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static void require_harmless_component(std::string_view name)
{
    require(!name.empty() && name.size() <= 255);
    require(name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos);
    require(name.front() != '.');
    require(Quill::is_valid_utf8(name));
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto cleaned = Quill::clean_file_name(text);
    require_harmless_component(cleaned);
    require(cleaned.size() <= Quill::FILE_NAME_MAX_BYTES);

    require(Quill::is_valid_utf8(Quill::strip_markdown_marks(text)));
    require(Quill::is_valid_utf8(Quill::title_or_first_line(text, text)));
    require(Quill::is_valid_utf8(Quill::title_or_first_line("", text)));

    // Title, folder and uid from three parts of the input, split at the first two line feeds.
    Quill::DocumentRecord document;
    auto first = text.find('\n');
    auto second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    document.title = std::string(text.substr(0, first));
    if (first != std::string_view::npos) {
        document.folder
            = std::string(text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
        if (second != std::string_view::npos)
            document.uid = std::string(text.substr(second + 1));
    }
    document.body = std::string(text);
    auto relative = Quill::mirror_relative_path(document);
    int components = 0;
    for (auto const& component : relative) {
        require_harmless_component(component.native());
        ++components;
    }
    require(components == 2);
    return 0;
}
