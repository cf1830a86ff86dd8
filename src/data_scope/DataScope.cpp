/*
 * Maps the active account to folders below the application's data and configuration roots, and
 * keeps that choice across restarts in a marker file. The active id is one process-wide value
 * behind a lock: the marker loader sets it at start-up and the path functions read it afresh on
 * each call, so a path obtained earlier does not follow a later change of scope. Both per-account
 * folders come from scope_dir, which creates the folder and restricts it to its owner before
 * handing it out.
 */
#include "data_scope/DataScope.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/Json.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

// The guest id is accepted first because its leading "_" would fail the next test, which also
// keeps other ids out of that reserved form. The character ranges are spelled out so that the
// locale plays no part. For example "a_1" passes, while "_a", "a.b" and an id of 65 characters
// fail.
bool valid_account_id(std::string_view id)
{
    if (id == GUEST_ACCOUNT_ID)
        return true;
    if (id.empty() || id.size() > 64 || id.front() == '_')
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Readers share the lock and a writer takes it alone. The getter returns a copy made while the
// lock is held, so no caller keeps a reference into the variable.
static std::shared_mutex s_active_lock;
static std::optional<std::string> s_active_id;

std::optional<std::string> active_account_id()
{
    std::shared_lock lock(s_active_lock);
    return s_active_id;
}

void set_active_account_id(std::optional<std::string> id)
{
    std::unique_lock lock(s_active_lock);
    s_active_id = std::move(id);
}

std::optional<std::string> scoped_account_id()
{
    auto id = active_account_id();
    if (!id || *id == GUEST_ACCOUNT_ID)
        return std::nullopt;
    return id;
}

std::string scope_id_or_guest()
{
    return scoped_account_id().value_or(GUEST_ACCOUNT_ID);
}

Result<fs::path> resolve_app_data_dir(Platform::PathResolver const& paths)
{
    auto root = paths.app_data_dir();
    if (!root)
        return fail(fmt::format("读不到应用数据目录：{}", root.error()));
    return *root;
}

Result<ConfinedPath> data_root_path(Platform::PathResolver const& paths, fs::path const& path)
{
    auto root = TRY(resolve_app_data_dir(paths));
    auto confined = ConfinedPath::in_root(root, path);
    if (!confined)
        return fail(confined.error().text);
    return std::move(*confined);
}

Result<fs::path> resolve_app_config_dir(Platform::PathResolver const& paths)
{
    auto root = paths.app_config_dir();
    if (!root)
        return fail(fmt::format("读不到配置目录：{}", root.error()));
    return *root;
}

static constexpr ConfinedOptions PRIVATE_FOLDERS {
    .create_parents = true, .folder_mode = 0700, .exact_folder_mode = true
};

// With a root of /r, an active id "a1" gives /r/accounts/a1; no id but an existing accounts folder
// gives /r/accounts/_guest; neither gives /r itself, with nothing created. `failure` is a format
// string with one placeholder for the cause; it arrives as a parameter, so fmt cannot check it at
// compile time and needs fmt::runtime.
static Result<fs::path> scope_dir(fs::path const& root, char const* failure)
{
    auto accounts = root / "accounts";
    auto id = active_account_id();
    std::error_code error;
    if (!id && !fs::exists(accounts, error))
        return root;
    auto folder = accounts / (id ? *id : std::string(GUEST_ACCOUNT_ID));
    // Ours below the data (or configuration) home: made without following a link on the way.
    auto own = ConfinedPath::in_root(root, folder);
    if (!own)
        return fail(fmt::format(fmt::runtime(failure), own.error().text));
    if (auto created = confined_create_folders(*own, PRIVATE_FOLDERS); !created)
        return fail(fmt::format(fmt::runtime(failure), created.error().text));
    // Scope folders hold private data: only their owner may enter them (set on the folder the owner opened).
    (void)confined_set_mode(*own, 0700);
    return folder;
}

std::vector<fs::path> scope_folders_under(fs::path const& root)
{
    std::vector<fs::path> folders;
    std::error_code error;
    // When accounts is absent this sets `error` and the loop never starts. An error while
    // advancing ends the loop, and the folders found so far are returned.
    fs::directory_iterator entries(root / "accounts", error);
    for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::error_code entry_error;
        // is_directory follows links, so the second test is what drops a link that points at a
        // directory.
        if (entries->is_directory(entry_error) && !entries->is_symlink(entry_error))
            folders.push_back(entries->path());
    }
    return folders;
}

Result<fs::path> account_data_dir(Platform::PathResolver const& paths)
{
    return scope_dir(TRY(resolve_app_data_dir(paths)), "创建账号数据目录失败：{}");
}

Result<std::string> account_db_path(Platform::PathResolver const& paths)
{
    return (TRY(account_data_dir(paths)) / "quillstrand.db").string();
}

Result<fs::path> guest_db_path(Platform::PathResolver const& paths)
{
    return TRY(resolve_app_data_dir(paths)) / "accounts" / GUEST_ACCOUNT_ID / "quillstrand.db";
}

Result<fs::path> account_config_dir(Platform::PathResolver const& paths)
{
    return scope_dir(TRY(resolve_app_config_dir(paths)), "创建账号配置目录失败：{}");
}

fs::path active_account_file(fs::path const& data_root)
{
    return data_root / "active-account.json";
}

// The marker holds one short member; anything larger is not ours.
static constexpr std::uint64_t ACTIVE_ACCOUNT_FILE_LIMIT = 64 * 1024;

// Each early return leaves the active id as it was, so a missing or malformed marker does not stop
// start-up.
void load_active_account_marker(Platform::PathResolver const& paths)
{
    auto root = resolve_app_data_dir(paths);
    if (!root)
        return;
    // Read at start-up before the database opens: a link, FIFO or device put there is refused at once.
    auto text = confined_read_own_file(active_account_file(*root), ACTIVE_ACCOUNT_FILE_LIMIT);
    if (!text)
        return;
    auto parsed = parse_json_strict(*text, { .refuse_duplicate_keys = false });
    if (!parsed)
        return;
    auto& value = *parsed;
    if (!value.is_object())
        return;
    auto member = value.find("accountId");
    if (member == value.end() || !member->is_string())
        return;
    auto id = member->get<std::string>();
    if (valid_account_id(id)) {
        set_active_account_id(id);
        return;
    }
    std::fprintf(stderr, "[scope] 忽略不合法的账号标识：%s\n", id.c_str());
}

// `id` is written as given and should satisfy valid_account_id, because the loader ignores any
// other id at the next start.
Result<void> write_active_account_marker(Platform::PathResolver const& paths, std::string_view id)
{
    auto root = TRY(resolve_app_data_dir(paths));
    auto file = TRY(data_root_path(paths, active_account_file(root)));
    Json marker = Json::object();
    marker["accountId"] = std::string(id);
    auto folders = PRIVATE_FOLDERS;
    folders.create_parents = true;
    if (auto written = confined_replace_file(file, json_compact(marker), folders, { .mode = 0600, .sync = true });
        !written)
        return fail(written.error().text);
    return {};
}

} // namespace Quill
