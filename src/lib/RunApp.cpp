#include "lib/RunApp.h"

#include "common/Files.h"
#include "common/System.h"
#include "common/Text.h"
#include "lib/AppSetup.h"
#include "lib/BuiltinOperations.h"
#include "lib/Capture.h"
#include "lib/MainWindowBoot.h"
#include "lib/Panic.h"
#include "lib/RunEvents.h"
#include "lib/ShellGlue.h"
#include "lib/Signals.h"
#include "lib/States.h"
#include "platform/GtkDialogs.h"
#include "platform/GtkShell.h"
#include "platform/InstanceGuard.h"
#include "storage/MailState.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <unistd.h>

namespace Quill {

ProbeEnvironment read_probe_environment()
{
    ProbeEnvironment probe;
    probe.mode = env_text("QUILLSTRAND_PROBE");
    probe.probe = probe.mode && *probe.mode == "sites";
    probe.sites = env_text("QUILLSTRAND_SITES");
    // A blank list path names no list: probe mode then starts no probe.
    if (probe.sites && is_blank(*probe.sites))
        probe.sites.reset();
    if (auto dir = env_text("QUILLSTRAND_PROBE_DIR"); dir && !dir->empty())
        probe.dir = std::move(dir);
    return probe;
}

void register_managed_states(App& app, ProbeEnvironment const& probe)
{
    auto probe_state = std::make_shared<ProbeState>();
    probe_state->mode = probe.mode;
    probe_state->dir = probe.dir;
    app.manage(std::move(probe_state));
    app.manage(std::make_shared<ShellState>());
    app.manage(std::make_shared<MailState>());
    app.manage(std::make_shared<PetState>());
    app.manage(std::make_shared<AgentCancel>());
    app.manage(std::make_shared<Recording>());
    app.manage(std::make_shared<PickSlot>());
    app.manage(std::make_shared<BootSeq>());
}

Result<ShellContext> build_context_on_big_stack(std::function<Result<ShellContext>()> build)
{
    struct Work {
        std::function<Result<ShellContext>()> build;
        std::optional<Result<ShellContext>> context;
        std::string error;
    } work { std::move(build), std::nullopt, {} };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* work = static_cast<Work*>(data);
            pthread_setname_np(pthread_self(), "gen-context");
            try {
                work->context = work->build();
            } catch (...) {
                work->error = current_exception_text();
            }
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return fail("unable to create thread with 8MiB stack: " + errno_text(created));
    pthread_join(thread, nullptr);
    if (!work.context)
        return fail(work.error);
    return std::move(*work.context);
}

void on_global_shortcut(App& app, FeatureList const& features, Platform::Shortcut shortcut, bool pressed)
{
    if (!pressed)
        return;
    for (auto const& feature : features) {
        if (feature.shortcut_pressed)
            spawn_or_abort({}, [&app, hook = feature.shortcut_pressed, shortcut] { hook(app, shortcut); });
    }
}

static std::vector<std::string> own_arguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

void run_app(RunAppOptions application)
{
    boot_clock_start();
    ignore_broken_pipe_signal();
    auto probe = read_probe_environment();
    std::fprintf(stderr, "[boot] 进程启动 pid=%d\n", static_cast<int>(::getpid()));
    install_terminate_handler();

    // Single instance: a later launch hands over to the running one and ends here, before any setup.
    std::unique_ptr<Platform::InstanceGuard> guard;
    auto runtime_folder = private_runtime_dir();
    if (!runtime_folder) {
        std::fprintf(stderr, "[boot] 单实例守卫不可用：%s\n", runtime_folder.error().c_str());
    } else if (auto primary = Platform::InstanceGuard::try_primary(*runtime_folder); !primary) {
        std::fprintf(stderr, "[boot] 单实例守卫不可用：%s\n", primary.error().c_str());
    } else if (!*primary) {
        std::error_code error;
        auto working_folder = std::filesystem::current_path(error).string();
        if (auto handed = Platform::InstanceGuard::hand_over(*runtime_folder, own_arguments(), working_folder);
            !handed) {
            std::fprintf(stderr, "[boot] 无法把这次启动交给正在运行的实例：%s\n", handed.error().c_str());
            std::exit(1);
        }
        std::exit(0);
    } else {
        guard = std::move(*primary);
    }

    static App app;
    static FeatureList const features = std::move(application.features);
    register_managed_states(app, probe);
    register_feature_states(app, features);
    app.manage(std::make_shared<ShortcutPresses>(
        [](Platform::Shortcut key) { on_global_shortcut(app, features, key, true); }));
    static CommandRegistry registry;
    register_feature_commands(registry, features);

    auto context = build_context_on_big_stack(generated_context);
    if (!context) {
        if (context.error().starts_with("unable to create thread")) {
            std::fprintf(stderr, "%s\n", context.error().c_str());
            std::abort();
        }
        std::fprintf(stderr, "[boot] 生成应用上下文失败：%s\n", context.error().c_str());
        std::exit(101);
    }
    app.set_window_definitions(context->windows);

    Platform::GtkShell::Options options;
    options.assets = &Platform::interface_assets();
    options.paths = &app.paths();
    auto shell = Platform::GtkShell::create(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "[boot] 构建应用失败：%s\n", shell.error().c_str());
        std::fprintf(stderr,
            "quillstrand needs a graphical desktop (an X11 display, or XWayland). Start it from a desktop "
            "session, or under a virtual display such as `xvfb-run -a`.\n");
        std::exit(1);
    }
    attach_shell(app, **shell, registry,
        { builtin_operation_router(context->authority, context->identity), window_events_of(features) });
    app.manage<Platform::FileDialog>(std::make_shared<Platform::GtkFileDialog>(**shell));
    app.manage<Platform::MainThreadWait>(std::make_shared<Platform::GlibMainThreadWait>());
    if (guard) {
        auto* host = shell->get();
        auto started = guard->start_listening(
            [host](std::vector<std::string>, std::string) { (void)host->post([] { show_main(app); }); });
        if (!started)
            std::fprintf(stderr, "[boot] 单实例守卫不可用：%s\n", started.error().c_str());
    }

    SetupInputs inputs;
    inputs.probe = probe.probe;
    inputs.sites = probe.sites;
    inputs.data_setup = std::move(application.data_setup);
    int code = (*shell)->run(
        [&] {
            for (auto const& definition : context->windows) {
                if (auto created = (*shell)->create_window(definition); !created)
                    std::fprintf(
                        stderr, "[boot] 创建窗口 %s 失败：%s\n", definition.label.c_str(), created.error().c_str());
            }
            app_setup(app, features, inputs);
        },
        [](Platform::RunEvent const& event) { on_run_event(app, features, event); });
    guard.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads of the runtime and of setup may still run; nothing may wait for them.
    std::_Exit(code);
}

} // namespace Quill
