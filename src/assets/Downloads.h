#pragma once

#include "common/Result.h"
#include "lib/CommandRegistry.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Quill {

// Saving a web address into the application's folder inside the user's Downloads folder. Nothing here enters the
// asset library.

inline constexpr std::uint64_t DOWNLOAD_LIMIT = 134'217'728;

// The application's folder in the Downloads place ("velmorune"), not created; none without a Downloads place.
std::optional<std::filesystem::path> downloads_app_dir();

// That folder, created when missing, after giving a folder of the former name ("Personal Quillstrand OS") the new
// name once. Never fails: its problems are "[downloads]" lines on standard error, and the answer is then none.
std::optional<std::filesystem::path> ensure_downloads_dir();

// The name to save under: the given name when it is a usable file name with an extension of 2 to 5 ASCII letters or
// digits, else that base ("asset" for an unusable one) with the extension of the address's last segment.
std::string download_file_name(std::string_view file_name, std::string_view url);

// Fetches the address whole (at most 128 MiB, held in memory) and saves it under a free name in the downloads
// folder, creating the file exclusively so two downloads of one name never share a file; the saved path as text.
Result<std::string> download_asset(std::string_view url, std::string_view file_name);
// Writes a fetched body into the downloads folder (made when missing) as a new file under the free name for
// `name`; the user's downloads folder may be a link, no folder of ours below it is followed through one.
Result<std::string> save_download(std::string const& name, std::string_view body);

// `asset_download`.
void register_download_commands(CommandRegistry& registry);

} // namespace Quill
