#include "agent/tools/FileTools.h"

#include "agent/Tools.h"
#include "agent/TurnState.h"
#include "common/Files.h"
#include "common/Json.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "workbench/files/FileOps.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> DELETE_WORDS
    = { "rm", "del", "trash", "erase", "delete", "remove", "unlink", "move_to_trash" };

constexpr std::string_view DELETE_REFUSAL
    = "我没有删除文件的权限（这个能力刻意没有交给我，删除不可恢复）。文件需要你自己删：在「资料档案」里选中后按 "
      "Delete / ⌘⌫，或者到访达 / 资源管理器里删。我可以先把它拢到同一个文件夹里，你一次删掉——要的话告诉我放在哪儿。";

bool is_delete_word(std::string_view action)
{
    for (auto word : DELETE_WORDS) {
        if (word == action)
            return true;
    }
    return false;
}

std::string field_text(Json const& element, char const* key)
{
    if (!element.is_object())
        return {};
    auto found = element.find(key);
    if (found == element.end() || !found->is_string())
        return {};
    return std::string(trim_white_space(found->get_ref<std::string const&>()));
}

// The last "/"-separated piece of the path once its trailing "/" are gone.
std::string_view last_piece(std::string_view path)
{
    auto trimmed = without_trailing_slashes(path);
    auto slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// What one operation did: the new path, or why not.
Result<std::string> run_one(FileOp const& op)
{
    auto done = [](ErrorOr<std::string> result) -> Result<std::string> {
        if (!result)
            return fail(result.error().to_string());
        return std::move(*result);
    };
    if (op.action.empty())
        return fail("这一条缺少 action");
    if (op.action == "mkdir") {
        if (op.name.empty())
            return fail("mkdir 需要 name（新文件夹的名字）");
        return done(files_make_dir(op.path, op.name));
    }
    if (op.action == "move") {
        if (op.dest.empty())
            return fail("move 需要 dest（目标文件夹）");
        return done(files_move_path(op.path, op.dest));
    }
    if (op.action == "rename") {
        if (op.name.empty())
            return fail("rename 需要 name（新名字）");
        return done(files_rename_path(op.path, op.name));
    }
    return fail(fmt::format("不认识的动作「{}」。支持 mkdir（新建文件夹）/ move（移动）/ rename（改名）", op.action));
}

// --- The confirmation rule --------------------------------------------------------------------------------------

bool has_dot_component(fs::path const& path)
{
    for (auto const& part : path) {
        auto text = part.native();
        if (!text.empty() && text.front() == '.')
            return true;
    }
    return false;
}

// The components the text names after "~/" or the leading "/"; any of them beginning with "." (hidden, "." or "..")
// makes the operation wait.
bool typed_dot_component(std::string_view text)
{
    auto trimmed = trim_white_space(text);
    if (trimmed == "~")
        return false;
    if (trimmed.starts_with("~/"))
        trimmed.remove_prefix(2);
    return has_dot_component(fs::path(std::string(trimmed)));
}

// What the operation will touch: an existing item resolved whole, as the operation resolves it (so a link as the
// last component is judged by where it leads), else the item the text names with its parent folder resolved (links,
// "." and ".." gone); none when the parent cannot be resolved.
std::optional<fs::path> resolve_by_parent(std::string_view text)
{
    auto stripped = without_trailing_slashes(trim_white_space(text));
    // "/" alone (or "//") is the root, never the home folder an empty text would mean.
    if (stripped.empty())
        return std::nullopt;
    if (auto whole = files_resolve_existing(stripped))
        return std::move(*whole);
    auto expanded = expand_user_path(stripped);
    auto name = expanded.filename();
    std::error_code error;
    auto parent = fs::canonical(expanded.parent_path(), error);
    if (error)
        return std::nullopt;
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return parent / name;
}

// Whether the text names a place inside one of the roots: strictly below one when `strictly`, else also a root
// itself. Components below the root that begin with "." do not count as inside.
bool inside_roots(std::string_view text, std::vector<fs::path> const& roots, bool strictly)
{
    if (typed_dot_component(text))
        return false;
    auto resolved = resolve_by_parent(text);
    if (!resolved)
        return false;
    for (auto const& root : roots) {
        if (!path_within(root, *resolved))
            continue;
        if (paths_equal(root, *resolved)) {
            if (strictly)
                continue;
            return true;
        }
        if (!has_dot_component(resolved->lexically_relative(root)))
            return true;
    }
    return false;
}

bool op_needs_confirm(FileOp const& op, std::vector<fs::path> const& roots)
{
    if (op.path.empty())
        return false;
    bool new_name_hidden = !op.name.empty() && op.name.front() == '.';
    if (op.action == "mkdir")
        return new_name_hidden || !inside_roots(op.path, roots, false);
    if (op.action == "rename")
        return new_name_hidden || !inside_roots(op.path, roots, true);
    if (op.action == "move")
        return !inside_roots(op.path, roots, true) || (!op.dest.empty() && !inside_roots(op.dest, roots, false));
    // Refused and unknown actions touch nothing.
    return false;
}

// The text a path resolves to now, as the operations resolve it (native bytes, so it names the same item when run);
// the text as written when it cannot be resolved.
std::string resolved_text(std::string const& text)
{
    if (text.empty())
        return text;
    auto resolved = resolve_by_parent(text);
    return resolved ? resolved->string() : text;
}

FileOp resolved_op(FileOp const& op)
{
    FileOp resolved = op;
    resolved.path = resolved_text(op.path);
    resolved.dest = resolved_text(op.dest);
    return resolved;
}

// The user saw this operation with these very paths, and they still lead there.
bool same_as_shown(FileOp const& shown, FileOp const& now)
{
    return shown.path == now.path && shown.dest == now.dest;
}

// --- Reading a text file ----------------------------------------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// How many bytes at the end of the chunk begin a sequence that the next chunk completes (0 to 3). A byte that can
// begin no sequence is left in place for the validator to refuse.
std::size_t incomplete_tail(std::string_view bytes)
{
    auto size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        std::size_t length = byte < 0x80 ? 1
            : (byte & 0xE0) == 0xC0      ? 2
            : (byte & 0xF0) == 0xE0      ? 3
            : (byte & 0xF8) == 0xF0      ? 4
                                         : 0;
        return length > back ? back : 0;
    }
    return 0;
}

std::size_t count_scalars_of_valid(std::string_view bytes)
{
    std::size_t count = 0;
    for (char c : bytes)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

} // namespace

Result<std::vector<FileOp>> read_file_ops(std::string_view arguments)
{
    // A key given twice would show one value to the user and run the other: refused.
    auto parsed = parse_json_strict(arguments);
    if (!parsed)
        return fail(fmt::format("参数不是合法 JSON：{}", parsed.error()));
    if (!parsed->is_object())
        return fail("缺少参数 ops：一个动作数组");
    auto found = parsed->find("ops");
    if (found == parsed->end() || !found->is_array())
        return fail("缺少参数 ops：一个动作数组");
    if (found->empty())
        return fail("ops 是空的，没有要执行的动作");
    if (found->size() > FILE_OPS_LIMIT)
        return fail(
            fmt::format("一次最多 {} 条，这次给了 {} 条。分几次调用（比如每次 200 条），每批做完看一眼结果再继续。",
                FILE_OPS_LIMIT, found->size()));
    std::vector<FileOp> ops;
    ops.reserve(found->size());
    for (auto const& element : *found)
        ops.push_back(FileOp { field_text(element, "action"), field_text(element, "path"), field_text(element, "name"),
            field_text(element, "dest") });
    return ops;
}

ToolOutcome run_file_ops(std::vector<FileOp> const& ops, FileOpsRun const& run)
{
    auto total = static_cast<std::uint32_t>(ops.size());
    std::vector<std::string> lines;
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    for (std::uint32_t index = 0; index < total; ++index) {
        auto const& op = ops[index];
        auto label = files_op_label(op.action);
        report_fileop_progress(index, total, fmt::format("{} {}", label, last_piece(op.path)));
        if (is_delete_word(op.action)) {
            lines.push_back(fmt::format("✗ {}：{}", op.path, DELETE_REFUSAL));
            ++failed;
            continue;
        }
        if (op.path.empty()) {
            lines.push_back(fmt::format("✗ 第 {} 条：缺少 path", index + 1));
            ++failed;
            continue;
        }
        // Judged now, on what the paths lead to after the operations before it, and run on exactly that.
        auto resolved = resolved_op(op);
        bool needs_allow = op_needs_confirm(op, run.roots) || op_needs_confirm(resolved, run.roots);
        if (needs_allow && !(run.allowed && same_as_shown(op, resolved))) {
            std::vector<FileOp> left;
            for (auto rest = index; rest < total; ++rest)
                left.push_back(resolved_op(ops[rest]));
            report_fileop_progress(index, total, "等待确认");
            auto head = failed == 0
                ? fmt::format("完成 {} 条，从第 {} 条起等用户确认：", succeeded, index + 1)
                : fmt::format("完成 {} 条，失败 {} 条，从第 {} 条起等用户确认：", succeeded, failed, index + 1);
            for (auto const& line : lines)
                head += "\n" + line;
            head += fmt::format("\n⏸ {} {}{}", label, path_text(left.front().path),
                left.front().dest.empty() ? std::string() : " → " + path_text(left.front().dest));
            ToolOutcome outcome { std::move(head), true };
            outcome.waiting_arguments = file_ops_arguments_json(left);
            return outcome;
        }
        auto result = run_one(resolved);
        if (result) {
            lines.push_back(fmt::format("✓ {} {} → {}", label, op.path, *result));
            ++succeeded;
        } else {
            lines.push_back(fmt::format("✗ {} {}：{}", label, op.path, result.error()));
            ++failed;
        }
    }
    report_fileop_progress(total, total, "完成");
    auto text = failed == 0 ? fmt::format("完成 {} 条：", succeeded)
                            : fmt::format("完成 {} 条，失败 {} 条（其余没动）：", succeeded, failed);
    for (auto const& line : lines) {
        text += "\n";
        text += line;
    }
    if (failed > 0)
        text += "\n\n失败的那几条换个路径/名字再试，或者告诉用户它没做成。";
    return { std::move(text), failed == 0 };
}

std::string file_ops_arguments_json(std::vector<FileOp> const& ops)
{
    Json list = Json::array();
    for (auto const& op : ops) {
        Json element { { "action", op.action }, { "path", path_text(fs::path(op.path)) } };
        if (!op.name.empty())
            element["name"] = op.name;
        if (!op.dest.empty())
            element["dest"] = path_text(fs::path(op.dest));
        list.push_back(std::move(element));
    }
    return json_compact(Json { { "ops", std::move(list) } });
}

Result<std::string> file_ops_resolved_arguments(std::string_view arguments)
{
    auto ops = TRY(read_file_ops(arguments));
    for (auto& op : ops)
        op = resolved_op(op);
    return file_ops_arguments_json(ops);
}

bool file_ops_needs_confirm(std::string_view arguments, std::vector<fs::path> const& roots)
{
    auto ops = read_file_ops(arguments);
    if (!ops)
        return false;
    for (auto const& op : *ops) {
        if (op_needs_confirm(op, roots))
            return true;
    }
    return false;
}

Result<std::string> resolved_path_arguments(std::string_view arguments)
{
    auto typed = TRY(arg_str(arguments, "path"));
    auto parsed = TRY(parse_json_strict(arguments));
    // A path that leads nowhere now still waits (as written, made absolute): answering at once would tell whether
    // the file exists before the user allowed anything.
    auto resolved = files_resolve_existing(typed);
    parsed["path"] = path_text(resolved ? *resolved : expand_user_path(typed).lexically_normal());
    return json_compact(parsed);
}

ToolOutcome read_text_file(std::string_view path, ReadFilePath how)
{
    auto resolved = expand_user_path(path);
    auto shown = path_text(resolved);
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (how == ReadFilePath::Exact ? O_NOFOLLOW : 0);
    // Non-blocking, so that opening a FIFO without a writer returns at once; only a regular file is read after.
    FileDescriptor file(::open(resolved.c_str(), flags));
    if (file.get() < 0)
        return { fmt::format("读不到这个文件：{}（{}）", shown, errno_text(errno)), false };
    if (how == ReadFilePath::Exact) {
        // The file opened must be the one the user allowed: a folder of the path swapped for a link since then
        // would lead elsewhere.
        std::error_code error;
        auto opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.get()), error);
        if (error || opened != resolved)
            return { fmt::format("读不到这个文件：{}（确认之后它的路径变了，没有读）", shown), false };
    }
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return { fmt::format("读不到这个文件：{}（{}）", shown, errno_text(errno)), false };
    if (!S_ISREG(status.st_mode))
        return { fmt::format("读不到这个文件：{}（不是普通文件）", shown), false };

    constexpr std::size_t chunk_size = 256 * 1024;
    std::string buffer(chunk_size + 4, '\0');
    std::size_t carried = 0;
    std::size_t total = 0;
    std::string kept;
    std::size_t kept_chars = 0;
    auto not_text = [&] {
        return ToolOutcome { fmt::format("{} 不是文本文件（含非 UTF-8 字节），这里读不了", shown), false };
    };
    while (true) {
        auto got = ::read(file.get(), buffer.data() + carried, chunk_size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return { fmt::format("读不到这个文件：{}（{}）", shown, errno_text(errno)), false };
        }
        if (got == 0)
            break;
        auto filled = std::string_view(buffer.data(), carried + static_cast<std::size_t>(got));
        auto tail = incomplete_tail(filled);
        auto whole = filled.substr(0, filled.size() - tail);
        if (!is_valid_utf8(whole))
            return not_text();
        total += count_scalars_of_valid(whole);
        if (kept_chars < READ_FILE_KEEP_CHARS) {
            auto piece = first_scalars(whole, READ_FILE_KEEP_CHARS - kept_chars);
            kept += piece;
            kept_chars += count_scalars_of_valid(piece);
        }
        std::memmove(buffer.data(), filled.data() + whole.size(), tail);
        carried = tail;
    }
    if (carried > 0)
        return not_text();
    if (total <= READ_FILE_KEEP_CHARS)
        return { fmt::format("{}\n\n{}", shown, kept), true };
    return { fmt::format("{}（共 {} 字符，以下为前 {} 字符）\n\n{}", shown, total, READ_FILE_KEEP_CHARS, kept), true };
}

} // namespace Quill
