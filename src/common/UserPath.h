#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Quill {

// Paths a person (or the assistant) typed, and how two paths compare. Nothing here touches the file system.

// The text trimmed of white space; empty or "~" alone is the home folder (`home_dir`), "~/rest" is the rest below
// the home folder, a text beginning with "/" is taken unchanged, anything else lies below the home folder. The
// rest is appended as text, so "~//etc" stays below the home folder instead of becoming "/etc".
std::filesystem::path expand_user_path(std::string_view text);

// True when the bytes are identical or the component sequences are: repeated separators, a trailing separator and
// "." components (other than a leading one) do not count; ".." is an ordinary component; letter case counts.
bool paths_equal(std::filesystem::path const& a, std::filesystem::path const& b);

// True when `path` is `base` itself or lies below it, component by component ("/a/bc" is not within "/a/b").
bool path_within(std::filesystem::path const& base, std::filesystem::path const& path);

// A path as text for JSON and messages: invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::filesystem::path const& path);

} // namespace Quill
