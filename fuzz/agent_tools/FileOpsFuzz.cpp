// The `ops` argument of the file tool as the model may write it, and the rule that decides whether the batch waits
// for the user. The reader refuses or gives at most 200 operations with trimmed fields; the rule never asks for a
// batch the reader refuses, and always asks when an operation that would run names a hidden component.
#include "agent/tools/FileTools.h"
#include "common/Unicode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool trimmed(std::string const& text)
{
    return std::string_view(text) == Quill::trim_white_space(text);
}

bool names_hidden(std::string const& path)
{
    std::string_view rest = path;
    if (rest.starts_with("~/"))
        rest.remove_prefix(2);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part.starts_with("."))
            return true;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view arguments(reinterpret_cast<char const*>(data), size);
    std::vector<std::filesystem::path> roots { "/tmp" };
    auto ops = Quill::read_file_ops(arguments);
    bool waits = Quill::file_ops_needs_confirm(arguments, roots);
    if (!ops) {
        if (ops.error().empty() || waits)
            __builtin_trap();
        return 0;
    }
    if (ops->empty() || ops->size() > Quill::FILE_OPS_LIMIT)
        __builtin_trap();
    for (auto const& op : *ops) {
        if (!trimmed(op.action) || !trimmed(op.path) || !trimmed(op.name) || !trimmed(op.dest))
            __builtin_trap();
        bool runs = op.action == "mkdir" || op.action == "move" || op.action == "rename";
        if (runs && !op.path.empty() && names_hidden(op.path) && !waits)
            __builtin_trap();
        if ((op.action == "mkdir" || op.action == "rename") && !op.path.empty() && op.name.starts_with(".") && !waits)
            __builtin_trap();
    }
    return 0;
}
