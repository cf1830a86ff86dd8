// Material sources, kinds and picture names come from the interface and from synced rows with any bytes: the name a
// source gives must never be empty, never longer than 80 characters and always valid UTF-8, the kind rules must
// answer one of their words, and the picture name's extension must come from its last component.
#include "common/Unicode.h"
#include "learn/MaterialStore.h"
#include "learn/NoteImages.h"
#include "learn/Records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

static bool one_of(std::string_view word, std::initializer_list<std::string_view> words)
{
    for (auto candidate : words) {
        if (word == candidate)
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto name = Quill::title_from_source(text);
    require(!name.empty());
    require(Quill::is_valid_utf8(name));
    require(Quill::scalar_count(name) <= Quill::SOURCE_TITLE_CHARS);
    require(!Quill::trim_white_space(name).empty());

    require(one_of(Quill::material_kind_from_text(text), { "video", "audio", "article", "pdf", "file" }));
    require(one_of(Quill::material_status_from_text(text), { "new", "doing", "done" }));
    auto kind = Quill::note_kind_from_text(text);
    require(kind == Quill::NoteKind::Note || kind == Quill::NoteKind::Node);

    auto extension = Quill::picture_name_extension(text);
    require(extension.find('/') == std::string::npos && extension.find('.') == std::string::npos);
    require(extension.size() < size || (extension.empty() && size == 0));
    for (char c : extension)
        require(!(c >= 'A' && c <= 'Z'));
    return 0;
}
