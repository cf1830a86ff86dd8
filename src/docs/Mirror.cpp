#include "docs/Mirror.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "platform/ProductFolder.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

DbResult<MirrorReconcile> reconcile_document_mirrors(Connection const& connection, fs::path const& root)
{
    MirrorReconcile result;
    std::set<std::string> expected;
    // Short id to the uids that carry it (two uids may share one).
    std::multimap<std::string, std::string> short_ids;
    {
        auto rows
            = TRY(connection.prepare(fmt::format("SELECT {}, deleted_at IS NOT NULL FROM document", DOCUMENT_COLUMNS)));
        while (TRY(rows.step())) {
            auto document = TRY(document_from_row(rows));
            bool trashed = TRY(rows.column_int64(10)) != 0;
            // Only a full short id names a copy surely enough to remove it ("doc" stands in for any uid without one).
            if (auto id = short_document_id(document.uid); id.size() == 8)
                short_ids.emplace(std::move(id), document.uid);
            if (trashed)
                continue;
            auto relative = mirror_relative_path(document);
            expected.insert(relative.native());
            auto target = ConfinedPath::in_root(root, relative);
            if (!target) {
                ++result.failed;
                continue;
            }
            if (auto existing = confined_read_file(*target, document.body.size());
                existing && *existing == document.body)
                continue;
            if (auto written = confined_replace_file(*target, document.body, { .create_parents = true }); written)
                ++result.written;
            else
                ++result.failed;
        }
    }
    // The copies live one folder down: "<folder>/<title>-<short id>.md".
    auto own = ConfinedPath::in_root(root, root);
    if (!own)
        return result;
    auto opened = confined_open_folder(*own);
    if (!opened)
        return result;
    auto body_of = TRY(connection.prepare("SELECT body FROM document WHERE uid = ?1"));
    // A file named like an earlier copy may be the person's own (a copy they kept and edited, in a folder of
    // theirs): it goes only while it holds what the document holds, so nothing that exists nowhere else is lost.
    auto holds_a_body = [&](int folder, std::string const& name, std::string const& short_id) -> DbResult<bool> {
        auto [first, last] = short_ids.equal_range(short_id);
        for (auto it = first; it != last; ++it) {
            TRY(body_of.bind(1, it->second));
            auto body = TRY(body_of.step()) ? TRY(body_of.column_text(0)) : std::string();
            (void)body_of.reset();
            int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (file < 0)
                return false;
            std::string held(body.size() + 1, '\0');
            std::size_t done = 0;
            while (done < held.size()) {
                auto got = ::read(file, held.data() + done, held.size() - done);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += static_cast<std::size_t>(got);
            }
            ::close(file);
            held.resize(done);
            if (held == body)
                return true;
        }
        return false;
    };
    auto names_of = [](int folder) {
        std::vector<std::string> names;
        int listed = ::dup(folder);
        if (listed < 0)
            return names;
        DIR* entries = ::fdopendir(listed);
        if (!entries) {
            ::close(listed);
            return names;
        }
        while (auto* entry = ::readdir(entries)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(entries);
        return names;
    };
    for (auto const& folder : names_of(*opened)) {
        int inner = ::openat(*opened, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            continue;
        for (auto const& name : names_of(inner)) {
            auto relative = (fs::path(folder) / name).native();
            if (!name.ends_with(".md") || expected.contains(relative))
                continue;
            auto dash = name.rfind('-');
            if (dash == std::string::npos)
                continue;
            auto short_id = name.substr(dash + 1, name.size() - dash - 4);
            if (!short_ids.contains(short_id))
                continue;
            struct stat info { };
            if (::fstatat(inner, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                continue;
            auto held = holds_a_body(inner, name, short_id);
            if (!held || !*held)
                continue;
            if (::unlinkat(inner, name.c_str(), 0) == 0)
                ++result.removed;
        }
        ::close(inner);
    }
    ::close(*opened);
    return result;
}

Result<std::string> ensure_document_mirror(DocumentRecord const& document)
{
    auto path = sync_mirror_file(user_docs_root(), document);
    if (!path)
        return fail(error_to_string(path.error()));
    return path_text(*path);
}

} // namespace Quill
