#pragma once

#include "acl/Permissions.h"
#include "acl/SemVer.h"
#include "acl/Url.h"
#include "acl/WindowConfig.h"
#include "common/Json.h"
#include "common/Result.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Quill::Acl {

// ---- Security ----

// One policy text, or directive name → sources.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

struct AssetScopeLists {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<bool> require_literal_leading_dot;
    bool operator==(AssetScopeLists const&) const = default;
};

// A plain list of allowed path patterns, or allow and deny lists.
using AssetScope = std::variant<std::vector<std::string>, AssetScopeLists>;

struct AssetProtocolConfig {
    AssetScope scope;
    // Stays off: nothing is served from the scope, however wide it reads.
    bool enabled { false };
    bool operator==(AssetProtocolConfig const&) const = default;
};

struct InjectionPattern {
    enum class Kind {
        Plain,
        Isolation,
    };
    Kind kind { Kind::Plain };
    std::string isolation_folder;
    bool operator==(InjectionPattern const&) const = default;
};

struct SecurityConfig {
    std::optional<ContentSecurityPolicy> content_security_policy;
    std::optional<ContentSecurityPolicy> development_content_security_policy;
    bool freeze_prototype { false };
    // The policy handling of served files: a flag, or the directive names it applies to.
    std::variant<bool, std::vector<std::string>> served_file_policy { false };
    AssetProtocolConfig asset_protocol;
    InjectionPattern pattern;
    std::vector<Json> capabilities;
    std::optional<std::map<std::string, std::string>> response_headers;
    bool operator==(SecurityConfig const&) const = default;
};

// ---- Identity, build and bundle ----

struct AppSection {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<Json> tray_icon;
    // Three switches whose meaning is the host's; all off.
    std::array<bool, 3> switches {};
    bool operator==(AppSection const&) const = default;
};

struct BuildConfig {
    // Only in a development build; a release never points its windows at a development server.
    std::optional<Url> development_server;
    std::optional<std::string> frontend_files;
    std::optional<std::string> custom_runner;
    std::optional<std::string> before_development_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
    std::optional<std::vector<std::string>> features;
    std::vector<std::string> additional_watch_folders;
    // Two flags of the host's tooling.
    std::array<bool, 2> flags { false, true };
    bool operator==(BuildConfig const&) const = default;
};

struct DiskImageConfig {
    LogicalSize window_size { 660, 400 };
    LogicalPosition app_position { 180, 170 };
    LogicalPosition applications_link_position { 480, 170 };
    bool operator==(DiskImageConfig const&) const = default;
};

struct MacBundleConfig {
    std::optional<std::string> minimum_system_version;
    bool hardened_runtime { true };
    DiskImageConfig disk_image;
    std::optional<std::string> signing_identity;
    std::optional<std::string> entitlements;
    std::optional<std::vector<std::string>> frameworks;
    std::map<std::string, std::string> files;
    bool operator==(MacBundleConfig const&) const = default;
};

struct IosBundleConfig {
    std::optional<std::string> minimum_system_version;
    bool operator==(IosBundleConfig const&) const = default;
};

struct LinuxBundleConfig {
    std::string release { "1" };
    std::uint32_t epoch { 0 };
    bool operator==(LinuxBundleConfig const&) const = default;
};

struct AndroidBundleConfig {
    std::uint32_t minimum_sdk_version { 24 };
    std::optional<std::uint32_t> version_code;
    bool auto_increment_version_code { false };
    bool operator==(AndroidBundleConfig const&) const = default;
};

// The packaging tooling's defaults.
struct WindowsBundleConfig {
    bool operator==(WindowsBundleConfig const&) const = default;
};

struct BundleConfig {
    enum class Targets {
        All,
    };
    bool active { true };
    Targets targets { Targets::All };
    std::vector<std::string> icons;
    MacBundleConfig macos;
    IosBundleConfig ios;
    LinuxBundleConfig linux_section;
    AndroidBundleConfig android;
    WindowsBundleConfig windows;
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::optional<std::string> copyright;
    std::optional<std::string> publisher;
    std::optional<std::string> homepage;
    std::optional<std::vector<std::string>> resources;
    std::optional<std::vector<Json>> file_associations;
    std::optional<std::vector<std::string>> external_binaries;
    bool operator==(BundleConfig const&) const = default;
};

struct AppConfig {
    std::optional<std::string> schema;
    std::optional<std::string> product_name;
    std::optional<std::string> executable_name;
    std::optional<std::string> version;
    std::string identifier;
    AppSection app;
    BuildConfig build;
    BundleConfig bundle;
    std::map<std::string, Json> plugins;
    bool operator==(AppConfig const&) const = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
    bool operator==(PackageInfo const&) const = default;
};

// RGBA pixels, rows top to bottom, borrowed from constant data of the program.
struct Image {
    std::span<std::uint8_t const> rgba;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool operator==(Image const& other) const
    {
        return rgba.data() == other.rgba.data() && rgba.size() == other.rgba.size() && width == other.width
            && height == other.height;
    }
};

// ---- The embedded interface files ----

// How the host reads the interface files without knowing where they come from.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    // The stored bytes of one interface file by its path ("index.html"), or nothing.
    virtual std::optional<std::span<std::uint8_t const>> get(std::string_view path) const = 0;
};

template<typename P>
concept AssetSource = std::movable<P> && requires(P const& provider, std::string_view path)
{
    {
        provider.get(path)
        } -> std::convertible_to<std::optional<std::span<std::uint8_t const>>>;
};

// ---- The context ----

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<Image> default_window_icon;
    std::optional<Image> tray_icon;
    CommandAuthority authority;
    std::unique_ptr<AssetProvider> assets;
    std::optional<std::vector<std::string_view>> plugin_scripts;
};

inline constexpr std::string_view product_name = "velmorune";
inline constexpr std::string_view version_text = "1.0.18";
inline constexpr std::string_view identifier = "com.brackenfel.quillstrand";

// The eleven patterns of the asset-protocol scope, in order.
extern std::array<std::string_view, 11> const asset_scope_patterns;

// The default window icon: 32 × 32 RGBA, constant data of the program.
Image default_window_icon();

namespace Detail {

template<AssetSource P>
class BoxedAssets final : public AssetProvider {
public:
    explicit BoxedAssets(P provider)
        : m_provider(std::move(provider))
    {
    }
    std::optional<std::span<std::uint8_t const>> get(std::string_view path) const override
    {
        return m_provider.get(path);
    }

private:
    P m_provider;
};

Result<AppContext> build_app_context_boxed(std::unique_ptr<AssetProvider> assets);

} // namespace Detail

// Builds the whole context from constants. Fails only if a constant no longer parses (a window label as a glob,
// the development server address, the version text): a fault of the program, fatal at start-up.
template<AssetSource P>
Result<AppContext> build_app_context(P provider)
{
    return Detail::build_app_context_boxed(std::make_unique<Detail::BoxedAssets<P>>(std::move(provider)));
}

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot start ends the
// process with "unable to create thread with 8MiB stack" and the system's reason; a failed build ends it with a
// notice on standard error and exit status 101.
AppContext create_context_on_thread(std::move_only_function<Result<AppContext>()> build);

template<AssetSource P>
AppContext create_app_context(P provider)
{
    return create_context_on_thread(
        [provider = std::move(provider)]() mutable { return build_app_context(std::move(provider)); });
}

} // namespace Quill::Acl
