/*
 * Connects the command registry to the agent's turns and keeps the process-wide state those turns
 * touch. A send or a settle checks its input, claims the thread, sets up a RunningTurn and hands
 * over to the run loop, whose view is then converted into the command's result. RunningTurn
 * bundles three pieces of shared state: the progress sink, the busy count and the cancel slot,
 * through which agent_cancel reaches a turn from another call. Images come in earlier:
 * agent_attach decodes and stores the bytes and answers a path, and a later send names that path
 * and has it checked against the attachment folder.
 */
#include "agent/TurnCommands.h"

#include "agent/Conversation.h"
#include "agent/Info.h"
#include "agent/Memory.h"
#include "agent/Run.h"
#include "agent/Tools.h"
#include "agent/TurnState.h"
#include "commands_decl/AppDb.h"
#include "common/Confined.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/System.h"
#include "common/UiLanguage.h"
#include "common/Unicode.h"
#include "common/UserPath.h"
#include "context/Commands.h"
#include "data_scope/DataScope.h"
#include "lib/ManagedState.h"
#include "storage/Pref.h"

#include <fmt/format.h>
#include <mutex>

namespace Quill {

namespace {

std::atomic<std::uint32_t> g_pet_busy_runs { 0 };
// Guards g_fileop_sink and stays held while the sink runs. A sink must not report, install or
// remove through the functions below, because one thread cannot lock a std::mutex twice.
std::mutex g_fileop_lock;
std::function<void(FileOpProgress const&)> g_fileop_sink;

// Compares endings only and knows just lowercase ones, so the caller lowers the path first:
// "A.PNG" would fail as it stands. The file's contents play no part.
bool is_attachment_image(std::string_view lowered)
{
    for (std::string_view extension : { ".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff", ".heic" }) {
        if (lowered.ends_with(extension))
            return true;
    }
    return false;
}

// The progress sink holds this turn's emitter while the turn runs.
struct FileOpEmitter {
    explicit FileOpEmitter(App const& app) { install_fileop_emitter(app); }
    ~FileOpEmitter() { remove_fileop_emitter(); }
    FileOpEmitter(FileOpEmitter const&) = delete;
    FileOpEmitter& operator=(FileOpEmitter const&) = delete;
};

// Everything a turn holds while it runs: taken in this order, given back in reverse on every way out.
class RunningTurn {
public:
    RunningTurn(App const& app, AgentCancel& cancel)
        : m_emitter(app)
        , m_busy(app)
        , m_cancel(cancel)
        , m_flag(register_run_cancel(cancel))
    {
    }
    // The body runs before the members are destroyed, so the cancel slot is emptied first, then
    // the busy count drops, then the sink is removed.
    ~RunningTurn() { release_run_cancel(m_cancel, m_flag); }
    RunningTurn(RunningTurn const&) = delete;
    RunningTurn& operator=(RunningTurn const&) = delete;
    CancelFlag const& flag() const { return m_flag; }

private:
    // Members are initialised in the order declared here, whatever the constructor's list says, so
    // moving one changes both the order of taking and the order of giving back.
    FileOpEmitter m_emitter;
    PetBusyGuard m_busy;
    AgentCancel& m_cancel;
    CancelFlag m_flag;
};

ErrorOr<AgentTurnResult> finish(DbResult<AgentThreadView> view)
{
    if (!view)
        return std::unexpected(std::move(view).error());
    return thread_view_to_result(std::move(*view));
}

constexpr DbCallOptions TURN_CALL { .failure_prefix = "agent 运行失败：" };

void register_turn_commands(CommandRegistry& registry)
{
    registry.add_async("agent_send", { "threadId", "text", "lang", "context", "scope", "images", "cancel" },
        [](std::int64_t thread_id, std::string text, std::string lang, std::optional<ContextRequest> context,
            std::optional<std::string> scope, std::optional<std::vector<std::string>> images, App& app,
            State<AgentCancel> cancel, AppDb db) {
            return db.run_with_handle(TURN_CALL, [&](DbHandle const& handle) -> ErrorOr<AgentTurnResult> {
                auto language = TRY(normalize_lang(lang));
                auto trimmed = std::string(trim_white_space(text));
                if (trimmed.empty())
                    return std::unexpected(Error::message("消息不能为空"));
                std::optional<std::string> refs;
                // Images are checked before the thread is claimed, so a refusal leaves the busy
                // count and the cancel slot untouched. Without images the attachment folder need
                // not exist.
                if (images && !images->empty())
                    refs = TRY(attachment_refs(TRY(account_data_dir(app.paths())), *images));
                // The claim must come before RunningTurn, or a refused send would replace the
                // cancel flag of the turn already running. Locals are destroyed in reverse, so the
                // claim is also the last thing given up.
                auto claim = ThreadClaim::try_claim(thread_id);
                if (!claim)
                    return std::unexpected(Error::message(std::string(THREAD_BUSY_TEXT)));
                RunningTurn running(app, *cancel);
                TurnOptions options { thread_id, language, std::move(context), std::move(scope), running.flag() };
                return finish(run_agent_turn(handle, options, trimmed, refs));
            });
        });
    registry.add_async("agent_settle", { "threadId", "messageId", "allow", "lang", "context", "scope", "cancel" },
        [](std::int64_t thread_id, std::int64_t message_id, bool allow, std::string lang,
            std::optional<ContextRequest> context, std::optional<std::string> scope, App& app,
            State<AgentCancel> cancel, AppDb db) {
            return db.run_with_handle(TURN_CALL, [&](DbHandle const& handle) -> ErrorOr<AgentTurnResult> {
                auto language = TRY(normalize_lang(lang));
                // A turn running on this thread began without a waiting call (a send refuses one, a settle takes
                // it), so the row this answer names is settled already or does not exist yet.
                auto claim = ThreadClaim::try_claim(thread_id);
                if (!claim)
                    return std::unexpected(Error::message(std::string(NOTHING_PENDING_TEXT)));
                RunningTurn running(app, *cancel);
                TurnOptions options { thread_id, language, std::move(context), std::move(scope), running.flag() };
                return finish(resume_agent_turn(handle, options, message_id, allow));
            });
        });
    registry.add_sync("agent_cancel", { "cancel" }, [](State<AgentCancel> cancel) -> Result<bool> {
        std::lock_guard guard(cancel->lock);
        if (!cancel->flag)
            return false;
        // This only raises the flag; the turn has to look at it to stop. True means that a request
        // was placed, not that the turn has ended.
        cancel->flag->store(true);
        return true;
    });
}

void register_info_commands(CommandRegistry& registry)
{
    registry.add_sync("agent_info", {},
        [](AppDb db) { return db.run({}, [](Connection& connection) { return agent_info(connection); }); });
    registry.add_sync("agent_prefs", {}, [](AppDb db) {
        return db.run({}, [](Connection& connection) -> DbResult<Json> { return agent_prefs_read(connection); });
    });
    registry.add_sync("agent_pref_set_rounds", { "rounds" }, [](std::int64_t rounds, AppDb db) {
        return db.run({}, [&](Connection& connection) -> DbResult<Json> {
            // The stored number may differ from the one asked for, so the answer is read back from
            // the preferences instead of echoing the input.
            auto value = clamp_agent_rounds(std::to_string(rounds));
            TRY(pref_set_value(connection, "agent.max_rounds", std::to_string(value)));
            return agent_prefs_read(connection);
        });
    });
    registry.add_async(
        "agent_attach", { "name", "data" }, [](std::string name, std::string data, App& app) -> Result<std::string> {
            // Decoding comes first, so a malformed, empty or oversized payload is refused before
            // any folder is looked up or created.
            auto bytes = TRY(decode_attachment_payload(data));
            auto folder = TRY(account_data_dir(app.paths()));
            auto path = TRY(store_attachment(folder, name, bytes, now_ms()));
            return utf8_lossy(path.string());
        });
}

void register_memory_tools()
{
    register_agent_tool("remember", [](DbHandle const& handle, std::string_view arguments) -> ToolOutcome {
        auto body = arg_str(arguments, "body");
        if (!body)
            return { body.error(), false };
        return remember_agent_memory(handle, *body);
    });
    register_agent_tool("forget", [](DbHandle const& handle, std::string_view arguments) -> ToolOutcome {
        auto id = arg_int(arguments, "id");
        if (!id)
            return { id.error(), false };
        return forget_agent_memory(handle, *id);
    });
}

} // namespace

std::shared_ptr<std::atomic<bool>> register_run_cancel(AgentCancel& cancel)
{
    // The slot and the turn share ownership, so a turn keeps a valid flag even after a later turn
    // has put its own in the slot.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(cancel.lock);
    cancel.flag = flag;
    return flag;
}

void release_run_cancel(AgentCancel& cancel, std::shared_ptr<std::atomic<bool>> const& flag)
{
    std::lock_guard guard(cancel.lock);
    // Compares pointers, not values. If turn A starts, then B, and A ends first, the slot holds
    // B's flag and must keep it, or B could no longer be cancelled.
    if (cancel.flag == flag)
        cancel.flag.reset();
}

PetBusyGuard::PetBusyGuard(App const& app)
    : m_app(app)
{
    // fetch_add answers the count before the addition, so only the step from 0 to 1 announces
    // busy.
    if (g_pet_busy_runs.fetch_add(1) == 0)
        m_app.emit("pet:busy", true);
}

PetBusyGuard::~PetBusyGuard()
{
    auto count = g_pet_busy_runs.load();
    // A failed exchange reloads count, so the loop retries with the current number and stops at
    // zero instead of wrapping. Afterwards count is the value before the decrement: with two turns
    // the first to end sees 2 and stays silent, the second sees 1 and emits false.
    while (count > 0 && !g_pet_busy_runs.compare_exchange_weak(count, count - 1)) { }
    if (count == 1)
        m_app.emit("pet:busy", false);
}

std::uint32_t PetBusyGuard::running()
{
    return g_pet_busy_runs.load();
}

Json file_op_progress_json(FileOpProgress const& progress)
{
    return Json { { "done", progress.done }, { "total", progress.total }, { "label", progress.label } };
}

void install_fileop_emitter(App const& app)
{
    std::lock_guard guard(g_fileop_lock);
    // The callback keeps a reference to the application, not a copy, so the application has to
    // outlive the installed sink.
    g_fileop_sink
        = [&app](FileOpProgress const& progress) { app.emit("agent:fileop", file_op_progress_json(progress)); };
}

void remove_fileop_emitter()
{
    std::lock_guard guard(g_fileop_lock);
    g_fileop_sink = nullptr;
}

void report_fileop_progress(std::uint32_t done, std::uint32_t total, std::string_view label)
{
    FileOpProgress progress { std::string(label), done, total };
    std::lock_guard guard(g_fileop_lock);
    // Calling under the lock makes remove_fileop_emitter wait for a report in progress, so the
    // callback is not destroyed while it runs. Without a sink the report is dropped.
    if (g_fileop_sink)
        g_fileop_sink(progress);
}

Result<std::string> decode_attachment_payload(std::string_view data)
{
    auto bytes = base64_decode_strict(data);
    if (!bytes)
        return fail("附件内容不是合法的 base64");
    if (bytes->empty())
        return fail("附件是空的");
    // The limit applies to the decoded bytes, not to the longer base64 text; exactly 26,214,400
    // bytes still pass.
    if (bytes->size() > ATTACHMENT_MAX_BYTES)
        return fail("附件超过 25 MB，没有保存。");
    return std::move(*bytes);
}

std::string clean_attachment_name(std::string_view name)
{
    // Both separators count on any platform: "C:\pics\a.png" and "pics/a.png" both become "a.png".
    // A name ending in a separator leaves nothing and gets the fallback name at the end.
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string taken;
    std::size_t count = 0;
    std::size_t offset = 0;
    auto lossy = utf8_lossy(name);
    std::string_view text = lossy;
    // next_scalar moves the offset on, so skipping a forbidden character still makes progress.
    // Only kept characters count towards the 120, and cutting by whole characters never splits a
    // UTF-8 sequence.
    while (offset < text.size() && count < 120) {
        auto c = next_scalar(text, offset);
        if (forbidden_in_file_name(c))
            continue;
        append_utf8(taken, c);
        ++count;
    }
    // Blanks and dots together, until neither is left at an end: a name of only dots and blanks is no name.
    std::string_view trimmed = taken;
    // Starting one above the size forces a first pass. Stripping dots can expose blanks and the
    // reverse, hence the repeats: ". . a.txt ." becomes " . a.txt ", then " a.txt", then "a.txt",
    // and a fourth pass changes nothing.
    for (std::size_t before = trimmed.size() + 1; trimmed.size() != before;) {
        before = trimmed.size();
        trimmed = trim_white_space(trimmed);
        while (!trimmed.empty() && trimmed.front() == '.')
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == '.')
            trimmed.remove_suffix(1);
    }
    return trimmed.empty() ? std::string("附件") : std::string(trimmed);
}

Result<std::filesystem::path> store_attachment(
    std::filesystem::path const& data_dir, std::string_view name, std::string_view bytes, std::int64_t now)
{
    auto folder = data_dir / ATTACHMENT_FOLDER;
    // The scope's folder and everything below it are reached without following a link.
    auto own = ConfinedPath::in_root(data_dir, ATTACHMENT_FOLDER);
    if (!own)
        return fail(fmt::format("建不了附件目录：{}", own.error().text));
    if (auto created = confined_create_folders(*own); !created)
        return fail(fmt::format("建不了附件目录：{}", created.error().text));
    // The time prefix keeps apart files of the same name attached at different milliseconds. With
    // the same time and name, the later write replaces the earlier file.
    auto path = folder / fmt::format("{}-{}", now, clean_attachment_name(name));
    auto target = own->child(path.filename().string());
    if (!target)
        return fail(fmt::format("写附件失败：{}", target.error().text));
    if (auto written = confined_replace_file(*target, bytes); !written)
        return fail(fmt::format("写附件失败：{}", written.error().text));
    return path;
}

Result<std::optional<std::string>> attachment_refs(
    std::filesystem::path const& data_dir, std::vector<std::string> const& images)
{
    std::error_code error;
    // Resolving the folder itself lets it be compared with resolved image paths below; if the data
    // directory were reached through a link, the two forms would otherwise not match.
    auto folder = std::filesystem::canonical(data_dir / ATTACHMENT_FOLDER, error);
    if (error)
        return fail("附件目录还不存在：这一轮没有可发送的图片");
    Json kept = Json::array();
    for (auto const& image : images) {
        // The type is judged before the location, so a text file outside the folder is silently
        // dropped, while an image outside it refuses the whole message.
        if (!is_attachment_image(to_lower_full(image)))
            continue;
        auto path = std::filesystem::canonical(image, error);
        if (error)
            continue;
        // The check uses the resolved path, so a link placed in the folder but pointing elsewhere
        // counts as elsewhere.
        if (!path_within(folder, path))
            return fail("只能发送这次对话里附上的图片");
        kept.push_back(utf8_lossy(path.string()));
    }
    if (kept.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(json_compact(kept));
}

void register_agent_turn_commands(CommandRegistry& registry)
{
    register_memory_tools();
    register_turn_commands(registry);
    register_info_commands(registry);
}

} // namespace Quill
