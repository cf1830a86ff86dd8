#pragma once

#include "net/HttpClient.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Quill {

// How files that arrive from the web are named and what they really are. Pure helpers: none touches the database,
// and only `incoming_free_path` looks at the file system.

// Keeps Unicode letters and digits and the six characters " ()-._", at most 80 of them, then trims white space and
// dots from both ends. May be empty.
std::string sanitize_file_name(std::string_view text);

// The last path segment of an address (before "?" or "#"), percent-decoded and sanitised; "download" when nothing
// is left.
std::string incoming_name_from_url(std::string_view url);
// The page's suggested name when it sanitises to something, else the name from the address.
std::string incoming_display_name(std::string_view url, std::string_view name);
// The name from the address, but empty when that is only the "download" stand-in.
std::string incoming_title_from_url(std::string_view url);
// Names that say nothing about the file ("download", "file", "index", "下载" …), blank included.
bool is_generic_download_name(std::string_view text);

struct FileNameParts {
    std::string stem;
    std::optional<std::string> extension;
};
// Splits at the last "."; a dot that opens or ends the name leaves the whole name as the stem.
FileNameParts split_file_ext(std::string_view name);

// `folder / name` when nothing is there, else the first free "stem (n).ext" for n = 2 … 999, else
// "stem-<ms>.ext" ("bin" without an extension). The answer is only a proposal: callers create the file with
// O_EXCL and ask again on EEXIST, because another download may take the name in between.
std::filesystem::path incoming_free_path(std::filesystem::path const& folder, std::string_view name);

// A header's value when every byte is a tab or printable ASCII; absent otherwise (also when missing).
std::optional<std::string> incoming_header_text(Net::HttpResponse const& response, std::string_view name);

// The extension for a media type (parameters ignored, ASCII case ignored); none for types we do not store.
std::optional<std::string_view> incoming_ext_from_mime(std::string_view mime);

// The type of a file from its first bytes (never more than 1,024 are looked at), in a fixed order that decides
// ties such as a JPEG against the MP3 frame rule.
std::optional<std::string_view> sniff_incoming_type(std::string_view bytes);

// Whether a body is a web page rather than a file: "<!doctype html" or "<html" first, or markup holding "<html".
bool incoming_looks_like_html(std::string_view bytes);

// The file name a Content-Disposition value gives: filename* over filename, an "utf-8''" prefix dropped,
// percent-decoded and sanitised; none when nothing is left.
std::optional<std::string> content_disposition_file_name(std::string_view header);

} // namespace Quill
