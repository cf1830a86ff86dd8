#include "docs/Open.h"

#include "common/UserPath.h"

#include <filesystem>
#include <system_error>

namespace Quill {

ErrorOr<void> reveal_in_finder(Platform::Opener& opener, std::string_view path, bool reveal)
{
    // A NUL would end the path early for the system and name another item.
    std::error_code error;
    auto real = path.find('\0') == std::string_view::npos ? std::filesystem::canonical(expand_user_path(path), error)
                                                          : std::filesystem::path();
    if (real.empty() || error)
        return std::unexpected(Error::message("路径不存在，无法打开"));
    auto opened = reveal ? opener.reveal(real) : opener.open_path(real);
    if (!opened)
        return std::unexpected(Error::message("系统没有打开这个路径"));
    return {};
}

} // namespace Quill
