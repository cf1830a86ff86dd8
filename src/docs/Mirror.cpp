#include "docs/Mirror.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "platform/ProductFolder.h"

#include <fmt/format.h>
#include <system_error>

namespace Quill {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string short_document_id(std::string_view uid)
{
    if (uid.starts_with("doc:"))
        uid.remove_prefix(4);
    std::string kept;
    for (char c : uid) {
        if (kept.size() == 8)
            break;
        if (is_ascii_alphanumeric(c))
            kept += c;
    }
    return kept.empty() ? std::string("doc") : kept;
}

} // namespace

fs::path user_docs_root()
{
    if (auto root = Platform::product_documents_dir())
        return *root;
    return home_dir() / "Documents" / "velmorune";
}

std::optional<fs::path> legacy_docs_mirror_dir(DbHandle const& handle)
{
    auto parent = fs::path(handle.path()).parent_path();
    if (parent.empty())
        return std::nullopt;
    return parent / "docs";
}

std::string clean_file_name(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    std::string cleaned;
    std::size_t characters = 0;
    std::size_t offset = 0;
    while (offset < trimmed.size() && characters < FILE_NAME_MAX_CHARS) {
        auto code_point = next_scalar(trimmed, offset);
        std::string piece;
        append_utf8(piece, forbidden_in_file_name(code_point) ? U'-' : code_point);
        if (cleaned.size() + piece.size() > FILE_NAME_MAX_BYTES)
            break;
        cleaned += piece;
        ++characters;
    }
    auto result = trim_white_space(cleaned);
    while (!result.empty() && result.front() == '.')
        result.remove_prefix(1);
    if (result.empty())
        return UNTITLED_DOCUMENT;
    return std::string(result);
}

fs::path mirror_relative_path(DocumentRecord const& document)
{
    auto folder
        = trim_white_space(document.folder).empty() ? std::string(UNFILED_FOLDER) : clean_file_name(document.folder);
    auto title = clean_file_name(title_or_first_line(document.title, document.body));
    return fs::path(folder) / fmt::format("{}-{}.md", title, short_document_id(document.uid));
}

static DbError mirror_error(ConfinedError const& error)
{
    return confined_to_error(error);
}

DbResult<fs::path> sync_mirror_file(fs::path const& root, DocumentRecord const& document)
{
    auto target = ConfinedPath::in_root(root, mirror_relative_path(document));
    if (!target)
        return std::unexpected(mirror_error(target.error()));
    auto path = root / mirror_relative_path(document);
    // Read and written through the same walk below the trusted folder: a link on the way is refused, never followed.
    if (auto existing = confined_read_file(*target, document.body.size()); existing && *existing == document.body)
        return path;
    if (auto written = confined_replace_file(*target, document.body, { .create_parents = true }); !written)
        return std::unexpected(mirror_error(written.error()));
    return path;
}

DbResult<fs::path> write_document_mirror(
    fs::path const& root, std::optional<DocumentRecord> const& previous, DocumentRecord const& current)
{
    auto path = TRY(sync_mirror_file(root, current));
    if (previous) {
        auto old_path = root / mirror_relative_path(*previous);
        if (!paths_equal(old_path, path))
            TRY(remove_mirror_file(root, old_path));
    }
    return path;
}

DbResult<bool> remove_mirror_file(fs::path const& root, fs::path const& path)
{
    bool climbs = false;
    for (auto const& component : path)
        climbs = climbs || component == "..";
    auto normal_root = root.lexically_normal();
    auto normal_path = path.lexically_normal();
    if (climbs || paths_equal(normal_root, normal_path) || !path_within(normal_root, normal_path))
        return std::unexpected(DbError::message(fmt::format("拒绝删除镜像目录之外的路径：{}", path_text(path))));
    // The check above is by spelling; the removal walks the same components without following a link, so what it
    // removes is what was checked.
    auto target = ConfinedPath::in_root(root, normal_path);
    if (!target)
        return std::unexpected(mirror_error(target.error()));
    auto removed = confined_remove_file(*target);
    if (!removed) {
        // A copy whose folder is gone was removed already.
        if (removed.error().kind == ConfinedErrorKind::Missing)
            return false;
        return std::unexpected(mirror_error(removed.error()));
    }
    return *removed;
}

Result<std::string> ensure_document_mirror(DocumentRecord const& document)
{
    auto path = sync_mirror_file(user_docs_root(), document);
    if (!path)
        return fail(error_to_string(path.error()));
    return path_text(*path);
}

} // namespace Quill
