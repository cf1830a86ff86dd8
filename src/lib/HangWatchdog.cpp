#include "lib/HangWatchdog.h"

#include "common/Confined.h"
#include "common/Files.h"
#include "lib/Panic.h"
#include "lib/Trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

namespace Quill {

namespace fs = std::filesystem;

static constexpr char const* DUMP_STATE = "抓取失败：非 Windows 平台暂未实现 dump，只留日志";

void log_line(Platform::PathResolver const& paths, std::string_view message)
{
    trace_append(paths, message);
}

std::string format_wait(HangWatchdog::Clock::duration wait)
{
    return fmt::format("{:.1f}", std::chrono::duration<double>(wait).count());
}

static std::int64_t whole_seconds(HangWatchdog::Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

static std::tm local_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return local;
}

HangWatchdog::HangWatchdog(Environment environment)
    : m_environment(std::move(environment))
    , m_shared(std::make_shared<Shared>())
{
    if (!m_environment.sleep)
        m_environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    if (!m_environment.local_time)
        m_environment.local_time = local_now;
    if (!m_environment.process_id)
        m_environment.process_id = [] { return static_cast<int>(::getpid()); };
}

void HangWatchdog::log(std::string const& message) const
{
    log_line(*m_environment.paths, message);
}

void HangWatchdog::run()
{
    log(fmt::format(
        "[watch] 看门狗启动：心跳 {}ms，超过 {}s 无回执就抓 dump", heartbeat_period.count(), hang_threshold_seconds));
    auto const& watch = m_environment.loop_watch;
    while (true) {
        if (watch && resting()) {
            // Nothing to watch until a turn of the loop has lasted a heartbeat period.
            if (!watch->wait_until_busy()) {
                log("[watch] 主线程事件队列已关闭，看门狗退出");
                return;
            }
        } else {
            m_environment.sleep(heartbeat_period);
        }
        if (!check())
            return;
    }
}

bool HangWatchdog::check()
{
    auto now = m_environment.now();
    if (m_shared->pending.load()) {
        auto wait = now - *m_sent_at;
        bool due = !m_last_report || whole_seconds(now - *m_last_report) >= report_interval_seconds;
        if (whole_seconds(wait) >= hang_threshold_seconds && due)
            write_report(wait);
        return true;
    }
    if (m_sent_at && whole_seconds(now - *m_sent_at) >= recovery_threshold_seconds)
        log(fmt::format("[watch] 主线程恢复，刚才被占住 {}s", format_wait(now - *m_sent_at)));
    if (m_environment.loop_watch && m_environment.loop_watch->idle()) {
        // The main thread waits for events: it has answered, and nothing is out until it is busy again.
        m_sent_at.reset();
        return true;
    }
    m_shared->pending.exchange(true);
    m_sent_at = now;
    auto shared = m_shared;
    bool accepted = m_environment.post_to_main([shared] {
        shared->answered.fetch_add(1);
        shared->pending.exchange(false);
    });
    if (!accepted) {
        log("[watch] 主线程事件队列已关闭，看门狗退出");
        return false;
    }
    return true;
}

static std::string stamp(std::tm const& time, char const* pattern)
{
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &time);
    return std::string(buffer, length);
}

void HangWatchdog::write_report(Clock::duration wait)
{
    m_last_report = m_environment.now();
    auto folder = m_environment.paths->app_config_dir();
    if (!folder) {
        log(fmt::format("[watch] 取不到配置目录，放弃抓 dump：{}", folder.error()));
        return;
    }
    // The configuration folder is ours: made, and later written, without following a link on the way.
    auto own = ConfinedPath::in_root(*folder, "");
    auto created = own ? confined_create_folders(*own, { .folder_mode = 0700, .exact_folder_mode = true })
                       : Confined<void>(std::unexpected(own.error()));
    if (!created) {
        log(fmt::format("[watch] 配置目录建不出来，放弃抓 dump：{}", created.error().text));
        return;
    }
    // Reports describe what the user was doing: the folder they land in is the user's alone.
    (void)confined_set_mode(*own, 0700);
    auto file = *folder / fmt::format("hang-{}.txt", stamp(m_environment.local_time(), "%Y%m%d-%H%M%S"));
    auto text = fmt::format("velmorune 主线程挂起取证\n"
                            "\n"
                            "时间        : {}\n"
                            "进程        : pid={}\n"
                            "不响应时长  : {}s（阈值 {}s）\n"
                            "主线程回执  : 累计 {} 次\n"
                            "dump        : {}\n"
                            "日志        : {}\n"
                            "\n"
                            "怎么读这份 dump\n"
                            "1) 用 Visual Studio 打开上面的 .dmp（文件 → 打开 → 文件）\n"
                            "2) 把「符号路径」指向这次构建产出的 target\\release 目录（里面有 velmorune.pdb）\n"
                            "3) 看 0 号线程（主线程）的调用栈，栈顶那几层就是卡住的位置\n"
                            "4) 也可以在这份 .txt 所在目录直接搜 hang-*.txt，之前几次现场都在这里\n",
        stamp(m_environment.local_time(), "%Y-%m-%d %H:%M:%S"), m_environment.process_id(), format_wait(wait),
        hang_threshold_seconds, m_shared->answered.load(), DUMP_STATE, (*folder / "record-trace.log").string());
    // The report is private to the user and never written through a planted symbolic link.
    std::string failure;
    if (auto report = ConfinedPath::in_root(*folder, file.filename()); !report)
        failure = report.error().text;
    else if (auto written = confined_replace_file(*report, text, {}, { .mode = 0600 }); !written)
        failure = written.error().text;
    if (!failure.empty())
        log(fmt::format("[watch] 主线程已 {}s 无响应，摘要写不进 {}：{}；dump 状态：{}", format_wait(wait),
            file.string(), failure, DUMP_STATE));
    else
        log(fmt::format("[watch] 主线程已 {}s 无响应，现场已落盘：{}", format_wait(wait), file.string()));

    prune_hang_reports(*folder);
}

void prune_hang_reports(fs::path const& folder)
{
    auto dumps = prune_hang_dumps(folder);
    if (dumps.size() <= 3)
        return;
    std::sort(dumps.begin(), dumps.end());
    auto remove_from_folder = [&](fs::path const& path) {
        if (auto confined = ConfinedPath::in_root(folder, path.filename()))
            (void)confined_remove_file(*confined);
    };
    for (std::size_t i = 0; i + 3 < dumps.size(); ++i) {
        remove_from_folder(dumps[i]);
        auto report = dumps[i];
        report.replace_extension("txt");
        remove_from_folder(report);
    }
}

std::vector<fs::path> prune_hang_dumps(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.size() >= 5 && name.starts_with("hang-") && name.ends_with(".dmp"))
            out.push_back(it->path());
    }
    return out;
}

static std::atomic<bool> s_watchdog_started { false };

void start_hang_watchdog(Platform::PathResolver const& paths, std::function<bool(std::function<void()>)> post_to_main,
    std::shared_ptr<Platform::MainLoopWatch> loop_watch)
{
    if (s_watchdog_started.exchange(true))
        return;
    auto body = [&paths, post = std::move(post_to_main), loop_watch = std::move(loop_watch)] {
        HangWatchdog::Environment environment;
        environment.paths = &paths;
        environment.post_to_main = post;
        environment.loop_watch = loop_watch;
        HangWatchdog watchdog(std::move(environment));
        watchdog.run();
    };
    if (!spawn_detached_thread("hang-watch", body))
        s_watchdog_started.store(false);
}

} // namespace Quill
