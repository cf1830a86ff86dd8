#include "embed/Hook.h"

#include "common/Json.h"
#include "common/StderrLine.h"
#include "common/Url.h"
#include "embed/DownloadGate.h"
#include "platform/Bridge.h"

#include <utility>

namespace Quill::Embed {

namespace {

#include "embed/HookScripts.inc"

std::string replaced(std::string text, std::string_view mark, std::string_view value)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

// The embedded views' options: where their lines go and how their downloads start.
EmbedViewOptions options_of(App& app)
{
    EmbedViewOptions options;
    if (auto state = app.state<EmbedViewOptions>())
        options = *state;
    if (!options.log_line)
        options.log_line = [](std::string_view line) { write_stderr_line(line); };
    return options;
}

void log(App& app, std::string_view line)
{
    options_of(app).log_line(line);
}

void start(App& app, IncomingRequest request, std::optional<std::string> const& start_host, std::string const& label)
{
    embed_gate_page_download(app, label, start_host, std::move(request));
}

// The same length and the same bytes, looked at whole whatever the first difference.
bool same_token(std::string_view expected, std::string_view presented)
{
    if (expected.empty() || expected.size() != presented.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
    return difference == 0;
}

void schedule_watch(App& app, std::string label, std::string script, std::weak_ptr<void> life, int round,
    std::chrono::milliseconds delay)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    shell->post_after(delay, [&app, label = std::move(label), script = std::move(script), life, round]() mutable {
        bool first_phase = round < static_cast<int>(std::size(HOOK_FIRST_DELAYS));
        int watch_round = first_phase ? 0 : round - static_cast<int>(std::size(HOOK_FIRST_DELAYS)) + 1;
        bool self_check = first_phase || watch_round % HOOK_SELF_CHECK_EVERY == 0;
        if (!embed_post_hook_injection(app, label, script, life, self_check))
            return;
        int next = round + 1;
        if (next == static_cast<int>(std::size(HOOK_FIRST_DELAYS)))
            log(app, "[embed] 子视图下载钩子注入完成（转为常驻看护）");
        auto delay
            = next < static_cast<int>(std::size(HOOK_FIRST_DELAYS)) ? HOOK_FIRST_DELAYS[next] : HOOK_WATCH_INTERVAL;
        schedule_watch(app, std::move(label), std::move(script), std::move(life), next, delay);
    });
}

// The check answers through the evaluation's result, once per document; it runs only while the view is idle, so
// that it asks the document the view settled on, and a skipped check waits for a later one.
void check_hook_unless_loading(App& app, std::string const& label)
{
    auto* shell = app.shell();
    if (!shell || shell->is_loading(label))
        return;
    (void)shell->evaluate_isolated_script(label, HOOK_WORLD, HOOK_SELF_CHECK_SCRIPT, [&app](Result<std::string> value) {
        if (!value)
            return;
        if (*value == "\"ok\"")
            log(app, "[embed] 下载钩子自检：已安装");
        else if (*value == "\"miss\"")
            log(app, "[embed] 下载钩子自检：注入失败");
    });
}

} // namespace

std::string_view const DOWNLOAD_HOOK_SCRIPT = DownloadHookSource;
std::string_view const HOOK_SELF_CHECK_SCRIPT = SelfCheckSource;

EmbedViewHook embed_new_view_hook(std::string label, std::optional<std::string> start_host)
{
    return EmbedViewHook { std::move(label), Platform::new_view_token(), std::move(start_host),
        std::make_shared<int>(0) };
}

std::string embed_hook_script(std::string_view token)
{
    // The token is hexadecimal and the two names are fixed words: none of them can end the string they stand in.
    auto text = replaced(std::string(DOWNLOAD_HOOK_SCRIPT), "@TOKEN@", token);
    text = replaced(std::move(text), "@HANDLER@", HOOK_HANDLER);
    return replaced(std::move(text), "@OPEN_EVENT@", HOOK_OPEN_EVENT);
}

Platform::IsolatedScript embed_hook_isolated_script(App& app, EmbedViewHook const& hook)
{
    return Platform::IsolatedScript {
        .world = std::string(HOOK_WORLD),
        .source = embed_hook_script(hook.token),
        .handler = std::string(HOOK_HANDLER),
        .on_message = [&app, hook](std::string const& message) { embed_on_hook_message(app, hook, message); },
        .page_source = replaced(std::string(OpenShimSource), "@OPEN_EVENT@", HOOK_OPEN_EVENT),
    };
}

void embed_wire_hook(App& app, EmbedViewHook const& hook)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    auto script = embed_hook_script(hook.token);
    shell->set_navigation_hook(hook.label,
        [&app, start_host = hook.start_host, label = hook.label, life = hook.life](std::string const& url, bool,
            bool user_gesture) { return embed_on_navigation(app, start_host, url, user_gesture, label); });
    shell->set_page_load_hook(hook.label, [&app, label = hook.label, script, life = hook.life](bool finished) {
        embed_on_page_load(app, label, script, finished);
    });
    embed_hook_watch(app, hook.label, std::move(script), hook.life);
}

void embed_on_hook_message(App& app, EmbedViewHook const& hook, std::string const& message_json)
{
    auto message = parse_json_strict(message_json);
    bool well_formed = message && message->is_object() && message->contains("token") && (*message)["token"].is_string()
        && message->contains("query") && (*message)["query"].is_string();
    if (!well_formed || !same_token(hook.token, (*message)["token"].get_ref<std::string const&>())) {
        log(app, "[embed] 下载钩子的回传没有这个视图的凭证，已丢弃");
        return;
    }
    auto request = parse_download_channel_query((*message)["query"].get_ref<std::string const&>());
    if (!request) {
        log(app, "[embed] 伪下载通道收到无法解析的回传，已取消导航");
        return;
    }
    log(app, "[embed] 页面回传了一次下载请求");
    start(app, std::move(*request), hook.start_host, hook.label);
}

void embed_on_page_load(App& app, std::string const& label, std::string const& script, bool finished)
{
    embed_eval_script(app, label, script);
    if (!finished)
        return;
    log(app, "[embed] 页面加载完成，下载钩子已注入");
    // The view may already have been sent on: a finished load is reported after the next one was asked for.
    check_hook_unless_loading(app, label);
}

bool embed_on_navigation(App& app, std::optional<std::string> const& start_host, std::string const& url,
    bool user_gesture, std::string const& label)
{
    // The hook reports through its own message handler; an address on the channel comes from a page's script,
    // which may forge anything, so it is never read.
    if (is_download_channel(url)) {
        log(app, "[embed] 伪下载通道收到无法解析的回传，已取消导航");
        return false;
    }
    if (!embed_gate_navigation_allowed(app, label, start_host, url))
        return false;
    // A fragment is the page's own text: it passes no rule. The self-check answers through its evaluation; a
    // viewport report ("zvk-fit-") is only logged, in place of the navigation line, and the take-over rules follow.
    auto parsed = Url::parse(url);
    if (parsed && parsed->fragment() && parsed->fragment()->starts_with("zvk-fit-"))
        log(app, "[embed-fit] 页面视口=" + parsed->fragment()->substr(8));
    else
        log(app, "[embed] 导航：" + navigation_log_text(url));
    auto request
        = embed_looks_like_download(url, start_host ? std::optional<std::string_view>(*start_host) : std::nullopt);
    if (!request)
        return true;
    // Neither taken over nor let through: the engine would download the file by itself.
    if (!user_gesture) {
        log(app, "[embed] 导航目标是一次下载，但不是用户操作发起的，已拦下");
        return false;
    }
    log(app, "[embed] 导航目标是一次下载，已接管");
    start(app, std::move(*request), start_host, label);
    return false;
}

void embed_hook_watch(App& app, std::string label, std::string script, std::weak_ptr<void> life)
{
    schedule_watch(app, std::move(label), std::move(script), std::move(life), 0, HOOK_FIRST_DELAYS[0]);
}

bool embed_post_hook_injection(
    App& app, std::string const& label, std::string const& script, std::weak_ptr<void> const& life, bool self_check)
{
    // The view's handlers hold its life: gone with them means the view was closed, even when a new view has
    // taken the label since (that one has a watcher of its own).
    if (life.expired() || !app.shell())
        return false;
    embed_inject_hook_job(app, label, script, self_check);
    return true;
}

void embed_inject_hook_job(App& app, std::string const& label, std::string const& script, bool self_check)
{
    embed_eval_script(
        app, label, script, [&app](std::string const& error) { log(app, "[embed] 注入下载钩子失败：" + error); });
    if (self_check)
        check_hook_unless_loading(app, label);
}

void embed_eval_script(
    App& app, std::string const& label, std::string_view script, std::function<void(std::string const&)> on_failure)
{
    auto* shell = app.shell();
    if (!shell)
        return;
    Platform::ScriptResult done;
    if (on_failure) {
        done = [on_failure](Result<std::string> value) {
            if (!value)
                on_failure(value.error());
        };
    }
    auto evaluated = shell->evaluate_isolated_script(label, HOOK_WORLD, script, std::move(done));
    if (!evaluated && on_failure)
        on_failure(evaluated.error());
}

} // namespace Quill::Embed
