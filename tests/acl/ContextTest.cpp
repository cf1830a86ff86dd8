// The application context: identity, security section, icon, the creation thread.
#include "acl/AppContext.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

using namespace Quill;
using namespace Quill::Acl;

namespace {

// Serves one file, as the embedded interface table would.
struct OneFile {
    // get() hands out a span into this vector, so the bytes can be read only while the object that
    // owns them is alive.
    std::vector<std::uint8_t> bytes { 'h', 'i' };
    std::optional<std::span<std::uint8_t const>> get(std::string_view path) const
    {
        // Only the exact name is known; a path with a leading slash would not be found.
        if (path != "index.html")
            return std::nullopt;
        return std::span<std::uint8_t const>(bytes);
    }
};

// Unwraps the result for the tests. A failed build is thrown with its own text, so the calling
// test fails with the reason instead of reading an empty result.
AppContext build()
{
    auto context = build_app_context(OneFile {});
    if (!context)
        throw std::runtime_error(context.error());
    return std::move(*context);
}

} // namespace

TEST(Context, IdentityAndPackage)
{
    auto context = build();
    auto const& config = context.config;
    EXPECT_FALSE(config.schema.has_value());
    EXPECT_EQ(config.product_name, "velmorune");
    EXPECT_EQ(config.executable_name, "velmorune");
    EXPECT_EQ(config.version, "1.0.18");
    EXPECT_EQ(config.identifier, "com.brackenfel.quillstrand");
    EXPECT_TRUE(config.plugins.empty());
    EXPECT_FALSE(config.app.tray_icon.has_value());
    EXPECT_EQ(config.app.switches, (std::array<bool, 3> { false, false, false }));

    auto const& package = context.package_info;
    EXPECT_EQ(package.name, "velmorune");
    // The last two parts are empty, so the text form must be just "1.0.18", equal to the version
    // in the configuration.
    EXPECT_EQ(package.version, (SemVer { 1, 0, 18, "", "" }));
    EXPECT_EQ(package.version.to_string(), *config.version);
    EXPECT_EQ(package.package_name, "personal-quillstrand");
    EXPECT_NE(package.package_name, package.name);
    EXPECT_EQ(package.description, "velmorune — 个人智能工作台");
    // The size is in UTF-8 bytes, not characters: 9 for the name, 1 for the blank, 3 for the dash,
    // 1 for the blank and 7 times 3 for the Chinese characters make 35.
    EXPECT_EQ(package.description.size(), 35u);
    EXPECT_FALSE(package.authors.empty());
}

TEST(Context, BuildAndBundleSections)
{
    auto context = build();
    auto const& build_section = context.config.build;
    // The development server address is for development builds only.
    if (is_development_build()) {
        ASSERT_TRUE(build_section.development_server.has_value());
        EXPECT_EQ(build_section.development_server->scheme, "http");
        EXPECT_EQ(build_section.development_server->host, "127.0.0.1");
        EXPECT_EQ(build_section.development_server->port, 5180);
        EXPECT_EQ(build_section.development_server->path, "/");
    } else {
        EXPECT_FALSE(build_section.development_server.has_value());
    }
    EXPECT_EQ(build_section.frontend_files, "../dist");
    // The optional settings are joined into one condition, so a single one being set is enough to
    // fail it.
    EXPECT_FALSE(build_section.custom_runner || build_section.before_development_command
        || build_section.before_build_command || build_section.before_bundle_command || build_section.features);
    EXPECT_TRUE(build_section.additional_watch_folders.empty());
    EXPECT_EQ(build_section.flags, (std::array<bool, 2> { false, true }));

    auto const& bundle = context.config.bundle;
    EXPECT_TRUE(bundle.active);
    EXPECT_EQ(bundle.targets, BundleConfig::Targets::All);
    EXPECT_EQ(bundle.icons,
        (std::vector<std::string> {
            "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_EQ(bundle.macos.minimum_system_version, "10.13");
    EXPECT_TRUE(bundle.macos.hardened_runtime);
    EXPECT_EQ(bundle.macos.disk_image.window_size, (LogicalSize { 660, 400 }));
    EXPECT_EQ(bundle.macos.disk_image.app_position, (LogicalPosition { 180, 170 }));
    EXPECT_EQ(bundle.macos.disk_image.applications_link_position, (LogicalPosition { 480, 170 }));
    EXPECT_FALSE(bundle.macos.signing_identity || bundle.macos.entitlements || bundle.macos.frameworks);
    EXPECT_TRUE(bundle.macos.files.empty());
    EXPECT_EQ(bundle.ios.minimum_system_version, "15.0");
    EXPECT_EQ(bundle.linux_section.release, "1");
    EXPECT_EQ(bundle.linux_section.epoch, 0u);
    EXPECT_EQ(bundle.android.minimum_sdk_version, 24u);
    EXPECT_FALSE(bundle.android.version_code.has_value());
    EXPECT_FALSE(bundle.android.auto_increment_version_code);
    EXPECT_FALSE(bundle.description || bundle.category || bundle.copyright || bundle.publisher || bundle.homepage
        || bundle.resources || bundle.file_associations || bundle.external_binaries);
}

TEST(Context, SecuritySectionAndAssetScope)
{
    auto context = build();
    auto const& security = context.config.app.security;
    EXPECT_FALSE(security.content_security_policy.has_value());
    EXPECT_FALSE(security.development_content_security_policy.has_value());
    EXPECT_FALSE(security.freeze_prototype);
    // Variants are equal only when they hold the same alternative, so this tells the plain value
    // false from an empty list of names.
    EXPECT_EQ(security.served_file_policy, (std::variant<bool, std::vector<std::string>>(false)));
    EXPECT_EQ(security.pattern.kind, InjectionPattern::Kind::Plain);
    EXPECT_TRUE(security.capabilities.empty());
    EXPECT_FALSE(security.response_headers.has_value());

    // Filled but off: nothing is served from it.
    EXPECT_FALSE(security.asset_protocol.enabled);
    // Yields null when the scope holds another alternative, which is why the pointer is checked
    // before the list is compared.
    auto const* patterns = std::get_if<std::vector<std::string>>(&security.asset_protocol.scope);
    ASSERT_NE(patterns, nullptr) << "the plain-list form, with no deny list";
    EXPECT_EQ(*patterns,
        (std::vector<std::string> {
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
        }));
}

TEST(Context, IconsScriptsAndAuthority)
{
    auto context = build();
    EXPECT_FALSE(context.app_icon.has_value());
    EXPECT_FALSE(context.tray_icon.has_value());
    EXPECT_FALSE(context.plugin_scripts.has_value()) << "absent, not an empty list";

    ASSERT_TRUE(context.default_window_icon.has_value());
    auto const& icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels with 4 bytes each make 4096. The loops below index by that layout, so a
    // wrong size must stop the test first.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    std::size_t visible = 0;
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4. Of the 1024
    // pixels, 1000 are visible and 24 fully transparent.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4)
        visible += icon.rgba[i] != 0 ? 1 : 0;
    EXPECT_EQ(visible, 1000u);
    // The corners must be transparent. For x 31 and y 31 the index is (31 * 32 + 31) * 4 + 3 =
    // 4095, the last byte of the image.
    for (auto [x, y] : { std::pair { 0, 0 }, { 31, 0 }, { 0, 31 }, { 31, 31 } })
        EXPECT_EQ(icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)], 0) << x << "," << y;
    // The pixels are the program's constant data, shared by every context rather than copied.
    auto again = build();
    // Compares addresses, not contents: two contexts built separately must point at the same
    // pixels.
    EXPECT_EQ(again.default_window_icon->rgba.data(), icon.rgba.data());

    EXPECT_EQ(context.authority.manifests().size(), 11u);
    EXPECT_EQ(context.authority.table().allowed_commands.size(), 99u);
    EXPECT_TRUE(context.authority.table().denied_commands.empty());
}

TEST(Context, ProviderIsReachedThroughTheInterface)
{
    auto context = build();
    ASSERT_NE(context.assets, nullptr);
    // The provider was passed to build_app_context as a temporary inside build(), so this lookup
    // also shows that the context keeps the files available after that call has ended.
    auto found = context.assets->get("index.html");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->begin(), found->end()), "hi");
    EXPECT_FALSE(context.assets->get("missing.js").has_value());
}

TEST(Context, BuildingTwiceGivesEqualValues)
{
    auto first = build();
    auto second = build();
    // Equality is checked part by part; the assets pointer is left out of the comparison.
    EXPECT_EQ(first.config, second.config);
    EXPECT_EQ(first.package_info, second.package_info);
    EXPECT_EQ(first.authority, second.authority);
    EXPECT_EQ(first.default_window_icon, second.default_window_icon);
}

TEST(Context, BuiltOnAThreadWithAnEightMebibyteStack)
{
    std::size_t stack_size = 0;
    bool other_thread = false;
    auto caller = ::pthread_self();
    // Runs on the new thread and writes its findings into the caller's locals by reference. They
    // are read only after create_context_on_thread has returned the finished context, so the
    // writes come first.
    auto context = create_context_on_thread([&]() -> Result<AppContext> {
        // The attributes are queried from inside the thread because they must describe the stack
        // it really runs on, not the caller's.
        pthread_attr_t attributes;
        ::pthread_getattr_np(::pthread_self(), &attributes);
        ::pthread_attr_getstacksize(&attributes, &stack_size);
        ::pthread_attr_destroy(&attributes);
        other_thread = !::pthread_equal(caller, ::pthread_self());
        return build_app_context(OneFile {});
    });
    EXPECT_TRUE(other_thread);
    // At least 8388608 bytes; a larger stack is accepted as well.
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    EXPECT_EQ(context.config.app.windows.size(), 1u);
    ASSERT_NE(context.assets, nullptr);
    EXPECT_TRUE(context.assets->get("index.html").has_value());
}

TEST(ContextDeathTest, AFailedBuildEndsTheProcessWithStatus101)
{
    // This style runs the test program afresh for the child process instead of continuing from a
    // bare fork, which matters because the code under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The caller gets a plain context and never sees an error: a failed build ends the process.
    // The expected text is matched against standard error and consists of a fixed opening followed
    // by the builder's own message.
    EXPECT_EXIT(create_context_on_thread([]() -> Result<AppContext> { return fail("a constant no longer parses"); }),
        ::testing::ExitedWithCode(101),
        "failed to create the generated application context: a constant no longer parses");
}
