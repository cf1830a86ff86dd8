// Names and paths typed by people or by the model: the name check, path comparison and the free-name split must
// answer every input without crashing, and keep their promises.
#include "common/UserPath.h"
#include "workbench/files/FileOps.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

static void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);

    if (auto name = Quill::files_check_name(text)) {
        require(!name->empty() && name->size() < 256);
        require(name->find_first_of(std::string_view("/\\:*?\"<>|\0", 10)) == std::string::npos);
        require(name->back() != '.' && *name != "..");
    }

    auto [stem, extension] = Quill::split_file_name(text);
    require(stem.size() + extension.size() == text.size());
    require(extension.empty() || (extension.front() == '.' && !stem.empty()));

    // Two paths, split at the first line break.
    auto cut = text.find('\n');
    std::filesystem::path a(std::string(text.substr(0, cut)));
    std::filesystem::path b(cut == std::string_view::npos ? std::string() : std::string(text.substr(cut + 1)));
    bool equal = Quill::paths_equal(a, b);
    require(equal == Quill::paths_equal(b, a));
    require(Quill::paths_equal(a, a) && Quill::path_within(a, a));
    if (equal)
        require(Quill::path_within(a, b) && Quill::path_within(b, a));
    if (Quill::path_within(a, b) && Quill::path_within(b, a))
        require(equal);
    return 0;
}
