#include "agent/Tools.h"
#include "agent/tools/AgentTools.h"
#include "agent/tools/DueDate.h"
#include "agent/tools/FileTools.h"
#include "agent/tools/Labels.h"
#include "common/SyncDirty.h"
#include "common/System.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "docs/Open.h"
#include "lib/ShellCommands.h"
#include "platform/Paths.h"
#include "storage/Shared.h"
#include "workbench/NoteStore.h"
#include "workbench/PlanStore.h"

#include <ctime>
#include <fmt/format.h>

namespace Quill {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NOTES_SHOWN = 20;
constexpr std::int64_t LIST_DIR_DEFAULT_LIMIT = 80;
constexpr std::int64_t LIST_DIR_MAX_LIMIT = 200;

std::string now_label(std::int64_t now)
{
    auto local = local_date_from_ms(now);
    if (!local)
        return "时间无效";
    char text[64];
    auto written = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M（周%u）", &*local);
    return written == 0 ? std::string("时间无效") : std::string(text, written);
}

ToolOutcome get_context(DbHandle const& handle, std::int64_t now)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto plans = load_plans(*connection);
    auto notes = load_notes(*connection);
    auto env = app_env_value();
    return { fmt::format("现在：{}\n操作系统：{} {}\n家目录：{}\n计划：{} 条\n便签：{} 条", now_label(now),
                 env["os"].get<std::string>(), env["arch"].get<std::string>(), path_text(home_dir()),
                 plans ? plans->size() : 0, notes ? notes->size() : 0),
        true };
}

ToolOutcome list_dir(std::string_view arguments)
{
    auto given = arg_optional_str(arguments, "path");
    if (!given)
        return ToolOutcome::failed(given.error());
    auto const path = given->value_or(std::string());
    auto hidden = arg_bool(arguments, "hidden");
    auto offset = std::max<std::int64_t>(arg_int(arguments, "offset").value_or(0), 0);
    auto limit
        = std::clamp<std::int64_t>(arg_int(arguments, "limit").value_or(LIST_DIR_DEFAULT_LIMIT), 1, LIST_DIR_MAX_LIMIT);

    auto listing = list_directory(path, hidden);
    if (!listing)
        return ToolOutcome::failed(listing.error().to_string());
    auto count = listing->entries.size();
    auto start = std::min<std::size_t>(static_cast<std::uint64_t>(offset), count);
    auto end = std::min<std::size_t>(start + static_cast<std::size_t>(limit), count);

    auto text = fmt::format("{}（共 {} 项", listing->path, listing->total);
    if (listing->truncated || listing->total > count)
        text += fmt::format("，最多只读到 {} 项", count);
    if (start > 0 || end < count)
        text += fmt::format("，这一段是第 {}-{} 项", start + 1, end);
    text += "）：";
    for (auto index = start; index < end; ++index) {
        auto const& entry = listing->entries[index];
        text += fmt::format("\n- {}{}", entry.name, entry.is_dir ? "/" : "");
        if (!entry.is_dir)
            text += fmt::format("（{}）", size_label(entry.size));
        text += entry.modified ? fmt::format("　改于 {}", time_label(*entry.modified)) : std::string("　改于 未知");
    }
    if (end < count)
        text += fmt::format("\n…… 还有 {} 项。要看后面就带 offset={} 再列一次。", count - end, end);
    return { std::move(text), true };
}

ToolOutcome device_layout(VolumeRoots const& roots)
{
    auto home = path_text(home_dir());
    auto places = user_places();
    auto volumes = mounted_volumes(roots);
    std::string text = "这台电脑上的常用位置（绝对路径，可以直接传给 list_dir / file_ops）：";
    for (auto const& place : places)
        text += fmt::format("\n- {}：{}", place_label(place.id), place.path);
    text += fmt::format("\n- 家目录：{}", home);
    if (!volumes.empty()) {
        text += "\n\n磁盘：";
        for (auto const& volume : volumes)
            text += fmt::format("\n- {}：{}", volume.name, volume.path);
    }
    std::string missing;
    for (std::string_view key : { "desktop", "downloads", "documents", "pictures", "music", "movies" }) {
        bool found
            = std::any_of(places.begin(), places.end(), [&](PlaceEntry const& place) { return place.id == key; });
        if (found)
            continue;
        if (!missing.empty())
            missing += "、";
        missing += place_label(key);
    }
    if (!missing.empty())
        text += fmt::format("\n\n没列出来的（{}）在这台电脑上按常见名没找到——不是不存在。用 list_dir 看一下家目录 "
                            "{}，里面真实的文件夹名可能是被改过的。",
            missing, home);
    text
        += "\n\n用户说的「桌面」「下载文件夹」就是上面列出的那个路径：直接用，不要为了找它去扫描整台电脑，也不要自己拼 "
           "~/Desktop。";
    return { std::move(text), true };
}

// The user folders and disks, resolved, that file work may touch without asking.
std::vector<fs::path> usual_roots(VolumeRoots const& roots)
{
    std::vector<fs::path> resolved;
    auto add = [&](std::string const& path) {
        std::error_code error;
        auto canonical = fs::canonical(path, error);
        // A user folder that leads to the home folder, above it or to "/" (a link the user or anyone planted) would
        // make the whole home folder free to change: it is no such root.
        if (!error && !Platform::covers_home_folder(canonical))
            resolved.push_back(std::move(canonical));
    };
    for (auto const& place : user_places())
        add(place.path);
    for (auto const& volume : mounted_volumes(roots))
        add(volume.path);
    return resolved;
}

ToolOutcome list_plans(DbHandle const& handle)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto plans = load_plans(*connection);
    if (!plans)
        return ToolOutcome::failed(plans.error().to_string());
    if (plans->empty())
        return { "还没有任何计划。", true };
    auto text = fmt::format("共 {} 条计划：", plans->size());
    for (auto const& plan : *plans)
        text += fmt::format("\n- #{} {}｜进度 {}%｜{}｜{}", plan.id, plan.title, plan.progress,
            plan.due_at ? date_label(*plan.due_at) : std::string("无截止日期"),
            plan.status == "done" ? "已完成" : "进行中");
    return { std::move(text), true };
}

ToolOutcome list_notes(DbHandle const& handle)
{
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto notes = load_notes(*connection);
    if (!notes)
        return ToolOutcome::failed(notes.error().to_string());
    if (notes->empty())
        return { "还没有任何便签。", true };
    auto text = fmt::format("共 {} 条便签：", notes->size());
    for (std::size_t index = 0; index < notes->size() && index < NOTES_SHOWN; ++index) {
        auto const& note = (*notes)[index];
        text += fmt::format("\n- {}{}: {}", note.pinned ? "[置顶] " : "", note.id, body_preview(note.body));
    }
    return { std::move(text), true };
}

ToolOutcome open_path(Platform::Opener& opener, std::string_view arguments)
{
    auto path = arg_str(arguments, "path");
    if (!path)
        return ToolOutcome::failed(path.error());
    auto opened = reveal_in_finder(opener, *path, false);
    if (!opened)
        return ToolOutcome::failed(opened.error().to_string());
    return { fmt::format("已用系统默认程序打开 {}", *path), true };
}

ToolOutcome create_note(DbHandle const& handle, std::string_view arguments)
{
    auto body = arg_str(arguments, "body");
    if (!body)
        return ToolOutcome::failed(body.error());
    SyncWriteScope sync_write(handle.path());
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto saved = save_note(*connection, std::nullopt, std::nullopt, std::nullopt, *body);
    if (!saved)
        return ToolOutcome::failed(saved.error().to_string());
    mark_sync_dirty();
    return { fmt::format("已新建便签 #{}（{} 字符）", saved->id, scalar_count(*body)), true };
}

ToolOutcome create_plan(DbHandle const& handle, std::string_view arguments)
{
    auto title = arg_str(arguments, "title");
    if (!title)
        return ToolOutcome::failed(title.error());
    auto note = arg_str(arguments, "note").value_or("");
    auto due_text = arg_str(arguments, "due");
    std::optional<std::int64_t> due;
    if (due_text) {
        auto parsed = parse_due_date(*due_text);
        if (!parsed && parsed.error() == DueDateError::Format)
            return ToolOutcome::failed(fmt::format("截止日期要写成 YYYY-MM-DD，收到的是：{}", *due_text));
        if (!parsed)
            return ToolOutcome::failed(fmt::format("截止日期无法换算成本地时间：{}", *due_text));
        due = *parsed;
    }
    SyncWriteScope sync_write(handle.path());
    auto connection = open_db(handle, OPEN_READ_WRITE, true);
    if (!connection)
        return ToolOutcome::failed(connection.error().to_string());
    auto saved = save_plan(*connection, std::nullopt, std::nullopt, *title, note, due, 0, "open");
    if (!saved)
        return ToolOutcome::failed(saved.error().to_string());
    mark_sync_dirty();
    return { fmt::format("已新建计划 #{}：{}{}", saved->id, *title, due ? "（带截止日期）" : ""), true };
}

} // namespace

void register_workbench_agent_tools(AgentToolOptions options)
{
    std::shared_ptr<Platform::Opener> opener = options.opener;
    if (!opener)
        opener = std::shared_ptr<Platform::Opener>(&Platform::default_opener(), [](Platform::Opener*) {});
    auto clock = options.clock ? options.clock : std::function<std::int64_t()>(now_ms);
    auto volumes = options.volumes;

    register_agent_tool(
        "get_context", [clock](DbHandle const& handle, std::string_view) { return get_context(handle, clock()); });
    register_agent_tool("list_dir", [](DbHandle const&, std::string_view arguments) { return list_dir(arguments); });
    register_agent_tool(
        "device_layout", [volumes](DbHandle const&, std::string_view) { return device_layout(volumes); });
    register_agent_tool(
        "file_ops",
        [volumes](DbHandle const&, std::string_view arguments) -> ToolOutcome {
            auto ops = read_file_ops(arguments);
            if (!ops)
                return ToolOutcome::failed(ops.error());
            return run_file_ops(*ops, { .roots = usual_roots(volumes), .allowed = agent_call_allowed() });
        },
        [volumes](std::string_view arguments) { return file_ops_needs_confirm(arguments, usual_roots(volumes)); },
        file_ops_resolved_arguments);
    register_agent_tool("list_plans", [](DbHandle const& handle, std::string_view) { return list_plans(handle); });
    register_agent_tool("list_notes", [](DbHandle const& handle, std::string_view) { return list_notes(handle); });
    // The user allows the file the path resolves to, and exactly that file is read.
    register_agent_tool(
        "read_file",
        [](DbHandle const&, std::string_view arguments) -> ToolOutcome {
            auto path = arg_str(arguments, "path");
            if (!path)
                return ToolOutcome::failed(path.error());
            return read_text_file(*path, ReadFilePath::Exact);
        },
        {}, resolved_path_arguments);
    // As for read_file: the Allow shows what the path leads to, and that is what opens.
    register_agent_tool(
        "open_path", [opener](DbHandle const&, std::string_view arguments) { return open_path(*opener, arguments); },
        {}, resolved_path_arguments);
    register_agent_tool("create_note", create_note);
    register_agent_tool("create_plan", create_plan);
}

Feature agent_tools_feature()
{
    return { .name = "agent_tools", .register_commands = [](CommandRegistry&) {
                register_workbench_agent_tools();
                register_document_agent_tools();
            } };
}

} // namespace Quill
