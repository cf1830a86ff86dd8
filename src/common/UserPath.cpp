/*
 * Turns typed text into a path rooted at the home folder and compares paths as plain text. Both
 * comparisons split the native strings with components_of, so they agree on which separators and
 * dots matter. Neither resolves links or "..".
 */
#include "common/UserPath.h"

#include "common/System.h"
#include "common/Unicode.h"

#include <vector>

namespace Quill {

namespace fs = std::filesystem;

fs::path expand_user_path(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed.empty() || trimmed == "~")
        return home_dir();
    if (trimmed.starts_with("/"))
        return fs::path(std::string(trimmed));
    // "~" is special only before "/": "~bob/x" stays as written and becomes a folder named "~bob"
    // below home.
    auto rest = trimmed.starts_with("~/") ? trimmed.substr(2) : trimmed;
    std::string joined = home_dir().native();
    // An empty home gets no separator, which would otherwise make the result absolute.
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += rest;
    return fs::path(std::move(joined));
}

// The components as the comparison sees them: "/" for a leading root, a leading "." kept, empty and inner "."
// components dropped.
static std::vector<std::string_view> components_of(std::string_view path)
{
    // The views point into the caller's string, which must outlive them.
    std::vector<std::string_view> components;
    std::size_t at = 0;
    if (path.starts_with('/')) {
        components.push_back("/");
        while (at < path.size() && path[at] == '/')
            ++at;
    }
    // After a root no "." is leading, so "/./a" gives "/" and "a", while "./a" keeps its ".".
    bool first = components.empty();
    while (at < path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        auto component = path.substr(at, end - at);
        if (!component.empty() && (component != "." || first))
            components.push_back(component);
        if (!component.empty())
            first = false;
        at = end + 1;
    }
    return components;
}

bool paths_equal(fs::path const& a, fs::path const& b)
{
    if (a.native() == b.native())
        return true;
    return components_of(a.native()) == components_of(b.native());
}

bool path_within(fs::path const& base, fs::path const& path)
{
    auto base_components = components_of(base.native());
    auto components = components_of(path.native());
    // An empty base has no components, so every path lies within it.
    if (base_components.size() > components.size())
        return false;
    for (std::size_t index = 0; index < base_components.size(); ++index) {
        if (base_components[index] != components[index])
            return false;
    }
    return true;
}

std::string path_text(fs::path const& path)
{
    return utf8_lossy(path.native());
}

} // namespace Quill
