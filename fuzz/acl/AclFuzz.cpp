// Pages choose the names they invoke and the window definitions they send; the labels and parsers see text
// from the same place. None of it may crash the checker or the readers.
#include "acl/Glob.h"
#include "acl/Permissions.h"
#include "acl/SemVer.h"
#include "acl/Url.h"
#include "acl/WindowConfig.h"
#include "common/Json.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace Quill;
    static Acl::AccessTable const table = *Acl::build_access_table();
    std::string_view text(reinterpret_cast<char const*>(data), size);

    // First line: a window label; the rest: an invoked name.
    auto newline = text.find('\n');
    auto label = text.substr(0, newline);
    auto name = newline == std::string_view::npos ? text : text.substr(newline + 1);
    for (bool is_local : { true, false }) {
        auto decision = Acl::check_builtin_access(table, label, is_local, name);
        if (!decision && decision.error().find(name) == std::string::npos)
            __builtin_trap();
    }
    (void)Acl::check_builtin_policy(name);

    if (auto pattern = Acl::GlobPattern::compile(label.substr(0, 64)))
        (void)pattern->matches(name.substr(0, 256));
    if (auto url = Acl::parse_url(text))
        (void)url->to_string();
    if (auto version = Acl::parse_semver(text)) {
        if (version->to_string() != text)
            __builtin_trap();
    }
    if (auto json = parse_json_strict(text))
        (void)Acl::window_config_from_json(*json);
    return 0;
}
