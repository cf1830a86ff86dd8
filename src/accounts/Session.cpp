/*
 * Keeps the signed-in account as one JSON file in the application data folder: turns a session to
 * and from JSON, and reads, replaces and deletes the file. Each file operation first goes through
 * account_json_path, which also makes the folder, so even a read can create it. The load functions
 * that return an optional give a usable token or nothing, while the command functions report file
 * errors as text. Save and clear signal the session change only after the file itself has changed,
 * so whoever wakes finds the new state.
 */
#include "accounts/Session.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "common/SyncWake.h"
#include "common/Unicode.h"
#include "data_scope/DataScope.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

// Checks presence and type only. An empty string passes here; a blank token is turned away later,
// in load_signed_in_session.
static Result<std::string> string_member(Json const& object, char const* name)
{
    auto found = object.find(name);
    if (found == object.end())
        return fail(fmt::format("missing field `{}`", name));
    if (!found->is_string())
        return fail(fmt::format("invalid type for `{}`: {}, expected a string", name, json_type_name(*found)));
    return found->get<std::string>();
}

// Stops at the first fault, in the order token, user object, id, email, username, syncedAt, so the
// reason names one member even when several are bad.
Result<StoredSession> stored_session_from_json(Json const& value)
{
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a session object", json_type_name(value)));
    StoredSession session;
    session.token = TRY(string_member(value, "token"));
    auto user = value.find("user");
    if (user == value.end())
        return fail("missing field `user`");
    if (!user->is_object())
        return fail(fmt::format("invalid type for `user`: {}, expected an object", json_type_name(*user)));
    session.user.id = TRY(string_member(*user, "id"));
    session.user.email = TRY(string_member(*user, "email"));
    session.user.username = TRY(string_member(*user, "username"));
    // Absence leaves the 0 from the struct, but a value that is present must convert, or the whole
    // session is refused.
    if (auto synced = value.find("syncedAt"); synced != value.end()) {
        auto number = json_to_int64(*synced);
        if (!number)
            return fail(fmt::format("invalid value for `syncedAt`: {}", number.error()));
        session.synced_at = *number;
    }
    return session;
}

Result<StoredSession> parse_stored_session(std::string_view text)
{
    return stored_session_from_json(TRY(parse_json_strict(text)));
}

// The member names must stay the ones stored_session_from_json looks up, or a saved session could
// not be loaded again.
Json stored_session_to_json(StoredSession const& session)
{
    return Json {
        { "token", session.token },
        { "user",
            { { "id", session.user.id }, { "email", session.user.email }, { "username", session.user.username } } },
        { "syncedAt", session.synced_at },
    };
}

Result<fs::path> account_json_path(App& app)
{
    auto folder = app.paths().app_data_dir();
    if (!folder)
        return fail("取应用数据目录失败：" + folder.error());
    // The data root is ours: made, and later written, without following a link on the way.
    auto own = ConfinedPath::in_root(*folder, "");
    if (!own)
        return fail("创建应用数据目录失败：" + own.error().text);
    if (auto created = confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true }); !created)
        return fail("创建应用数据目录失败：" + created.error().text);
    return *folder / SESSION_FILE_NAME;
}

// A session file holds a token and a few fields; anything larger is not ours.
static constexpr std::uint64_t SESSION_FILE_LIMIT = 1024 * 1024;

// The whole file, or nothing when it does not exist.
static Result<std::optional<std::string>> read_if_present(fs::path const& path)
{
    // Ours: read through the owner (no link, no FIFO waited on).
    auto bytes = confined_read_own_file(path, SESSION_FILE_LIMIT);
    // Only a missing file becomes the empty optional. Other failures stay errors, so
    // accounts_session_load can tell "never signed in" from "could not read".
    if (!bytes && bytes.error().kind == ConfinedErrorKind::Missing)
        return std::optional<std::string>();
    if (!bytes)
        return fail(bytes.error().text);
    return std::optional<std::string>(std::move(*bytes));
}

// Folds every failure, from a missing folder to bad JSON, into nothing. Callers that must show a
// reason use accounts_session_load instead.
static std::optional<StoredSession> read_stored_session(App& app)
{
    auto path = account_json_path(app);
    if (!path)
        return std::nullopt;
    auto bytes = confined_read_own_file(*path, SESSION_FILE_LIMIT);
    if (!bytes)
        return std::nullopt;
    auto session = parse_stored_session(*bytes);
    if (!session)
        return std::nullopt;
    return std::move(*session);
}

std::optional<std::string> load_account_session(App& app)
{
    auto session = load_signed_in_session(app);
    if (!session)
        return std::nullopt;
    return std::move(session->token);
}

std::optional<SignedInSession> load_signed_in_session(App& app)
{
    auto session = read_stored_session(app);
    if (!session)
        return std::nullopt;
    // The trimmed text gets a string of its own, as the session it came from ends with this
    // function. A stored " abc " gives "abc"; blanks alone give an empty text, which counts as not
    // signed in.
    auto token = std::string(trim_white_space(session->token));
    if (token.empty())
        return std::nullopt;
    return SignedInSession { std::move(token), std::move(session->user) };
}

// A missing file and an unparsable one both answer null, so the interface can offer a new sign-in;
// a failed read or a bad encoding is an error.
Result<Json> accounts_session_load(App& app)
{
    auto path = TRY(account_json_path(app));
    auto bytes = read_if_present(path);
    if (!bytes)
        return fail("读取登录状态失败：" + bytes.error());
    if (!*bytes)
        return Json(nullptr);
    // Must come before the parse, whose failure answers null: a bad encoding would otherwise look
    // like being signed out.
    if (!is_valid_utf8(**bytes))
        return fail("读取登录状态失败：stream did not contain valid UTF-8");
    auto session = parse_stored_session(**bytes);
    if (!session)
        return Json(nullptr);
    // Written anew from the parsed fields, so unknown members of the file are dropped and syncedAt
    // is present even when the file lacked it.
    return stored_session_to_json(*session);
}

// The token must never be readable by others, not even for a moment: the temporary file is created private
// and exclusively (a leftover from an interrupted save is removed first, never written through).
static Result<void> write_private_temporary(int folder, std::string const& temporary, std::string_view bytes)
{
    // ENOENT is the normal case: no earlier save left a temporary file behind.
    if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
        return fail(errno_text(errno));
    // O_EXCL makes the open fail if the name has come back since the removal, so the token goes
    // only into a file created here.
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno_text(errno));
    // Every exit after the open passes through here: the descriptor is closed once, and a failed
    // write leaves no partial file. Callers build the error text before the call, so close cannot
    // overwrite errno first.
    auto finish = [&](Result<void> result) -> Result<void> {
        ::close(fd);
        if (!result)
            ::unlinkat(folder, temporary.c_str(), 0);
        return result;
    };
    // The process umask can take bits away from the mode given to openat; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0)
        return finish(fail(errno_text(errno)));
    if (auto written = write_all_to_fd(fd, bytes); !written)
        return finish(written);
    // The bytes must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        return finish(fail(errno_text(errno)));
    return finish({});
}

// The data root, opened without following a link on the way (the caller closes it).
static Result<int> open_data_root(fs::path const& path)
{
    auto own = ConfinedPath::in_root(path.parent_path(), "");
    if (!own)
        return fail(own.error().text);
    auto opened = confined_open_folder(*own);
    if (!opened)
        return fail(opened.error().text);
    return *opened;
}

Result<void> accounts_session_save(App& app, StoredSession const& session)
{
    auto path = TRY(account_json_path(app));
    auto text = json_pretty(stored_session_to_json(session));
    auto temporary = path;
    // Replaces ".json" as a whole: "account.json" becomes "account.json.tmp", in the same folder,
    // which the rename needs to be one atomic step.
    temporary.replace_extension("json.tmp");
    auto opened = open_data_root(path);
    if (!opened)
        return fail("写入登录状态失败：" + opened.error());
    int folder = *opened;
    auto name = path.filename().string();
    auto temporary_name = temporary.filename().string();
    if (auto written = write_private_temporary(folder, temporary_name, text); !written) {
        ::close(folder);
        return fail("写入登录状态失败：" + written.error());
    }
    // Readers see either the old file or the complete new one. The folder is synced afterwards so
    // that the new name reaches the disk too.
    if (::renameat(folder, temporary_name.c_str(), folder, name.c_str()) != 0) {
        // Kept before close, which may change errno.
        int error = errno;
        ::close(folder);
        return fail("保存登录状态失败：" + errno_text(error));
    }
    ::fsync(folder);
    ::close(folder);
    // The cloud push loop sleeps while nobody is signed in; this wakes it.
    note_sync_session_change();
    return {};
}

Result<void> accounts_session_clear(App& app)
{
    auto path = TRY(account_json_path(app));
    auto file = ConfinedPath::in_root(path.parent_path(), path.filename());
    if (!file)
        return fail("清除登录状态失败：" + file.error().text);
    if (auto removed = confined_remove_file(*file); !removed)
        return fail("清除登录状态失败：" + removed.error().text);
    note_sync_session_change();
    // Copies that adopting old data put into scope folders hold the same token: they go too. Their failures are
    // ignored, as the stored sign-in itself is gone.
    std::vector<fs::path> roots { path.parent_path() };
    // The configuration folder joins the list only when it differs from the data folder, so a
    // shared folder is not walked twice.
    if (auto config = app.paths().app_config_dir(); config && *config != roots.front())
        roots.push_back(*config);
    for (auto const& root : roots) {
        for (auto const& folder : scope_folders_under(root)) {
            // The temporary name is included because an interrupted save can leave the token under
            // it.
            for (char const* name : { SESSION_FILE_NAME, SESSION_TEMPORARY_NAME }) {
                if (auto copy = ConfinedPath::in_root(root, folder / name))
                    (void)confined_remove_file(*copy);
            }
        }
    }
    return {};
}

} // namespace Quill
