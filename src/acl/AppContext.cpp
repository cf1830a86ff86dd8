/*
 * Assembles the application context from constants and hands it to the caller, or ends the
 * process. The builder parses whatever can fail first, then fills configuration, package data,
 * icon, command authority and interface files. The thread function runs such a builder on a larger
 * stack and takes the result back through a job record on its own stack, which the join keeps
 * alive long enough.
 */
#include "acl/AppContext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace Quill::Acl {

// The patterns are copied into the configuration as written; "$HOME" is not expanded here. The
// count is part of the type declared in the header, so both change together.
std::array<std::string_view, 11> const asset_scope_patterns {
    "$HOME/**",
    "$HOME/Documents/素材/.图片/**",
    "$HOME/Documents/素材/.视频/**",
    "$HOME/Documents/素材/.SVG/**",
    "$HOME/Documents/素材/.音频/**",
    "$HOME/Documents/素材/.字体/**",
    "$HOME/Documents/素材/.其他/**",
    "/Volumes/**",
    "/Applications/**",
    "/media/**",
    "/mnt/**",
};

namespace {

// PackageInfo keeps views of these texts, so they must be constants that outlive every context.
constexpr std::string_view package_authors = "brackenfel";
constexpr std::string_view package_description = "velmorune — 个人智能工作台";
constexpr std::string_view package_name = "personal-quillstrand";
constexpr std::string_view development_server = "http://127.0.0.1:5180/";

} // namespace

namespace Detail {

Result<AppContext> build_app_context_boxed(std::unique_ptr<AssetProvider> assets)
{
    // The three parsed constants first: if one no longer parses nothing else is built.
    auto version = TRY(parse_semver(version_text));
    std::optional<Url> server;
    // In a release build the address is not even parsed and the setting stays empty.
    if (is_development_build())
        server = TRY(parse_url(development_server));
    auto table = TRY(build_access_table());

    AppContext context;
    auto& config = context.config;
    config.product_name = std::string(product_name);
    config.executable_name = std::string(product_name);
    config.version = std::string(version_text);
    config.identifier = std::string(identifier);

    config.app.windows.push_back(main_window_config());

    auto& security = config.app.security;
    // Picks the plain-list form of the scope, with strings of its own.
    security.asset_protocol.scope = std::vector<std::string>(asset_scope_patterns.begin(), asset_scope_patterns.end());
    security.asset_protocol.enabled = false;

    config.build.development_server = std::move(server);
    config.build.frontend_files = "../dist";

    auto& bundle = config.bundle;
    bundle.icons
        = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    bundle.macos.minimum_system_version = "10.13";
    bundle.ios.minimum_system_version = "15.0";

    auto& package = context.package_info;
    package.name = std::string(product_name);
    package.version = std::move(version);
    package.authors = package_authors;
    package.description = package_description;
    package.package_name = package_name;

    context.default_window_icon = default_window_icon();
    context.authority = CommandAuthority(build_manifests(), std::move(table));
    context.assets = std::move(assets);
    return context;
}

} // namespace Detail

namespace {

// Shared by two threads without a lock: the new thread writes the result, and the creator reads it
// only after the join.
struct ThreadJob {
    std::move_only_function<Result<AppContext>()> build;
    std::optional<Result<AppContext>> result;
};

void* run_job(void* argument)
{
    auto* job = static_cast<ThreadJob*>(argument);
    ::pthread_setname_np(::pthread_self(), "create-context");
    // Emplaced, because the optional stays empty until the build has returned; the creator tells
    // that apart from a build that failed.
    job->result.emplace(job->build());
    return nullptr;
}

} // namespace

AppContext create_context_on_thread(std::move_only_function<Result<AppContext>()> build)
{
    ThreadJob job { std::move(build), std::nullopt };
    // Needed only until the thread is created, so it is destroyed before the join.
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    // The pthread calls return their error code instead of setting errno, hence the separate
    // variable for strerror.
    int error = ::pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread {};
    if (error == 0)
        error = ::pthread_create(&thread, &attributes, run_job, &job);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::exit(101);
    }
    ::pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "[boot] failed to create the generated application context: %s\n",
            job.result ? job.result->error().c_str() : "the build did not finish");
        std::exit(101);
    }
    // The first star opens the optional, the second the result; both were checked above.
    return std::move(**job.result);
}

} // namespace Quill::Acl
