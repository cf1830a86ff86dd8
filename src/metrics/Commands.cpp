/*
 * Connects device metrics and weather to the application as named commands, plus a background
 * service that samples metrics. The sampler object is shared between the command that asks for the
 * current status and the service that runs in the background. The weather commands share one
 * constant context holding the location provider and its timings. They settle on a city, from the
 * caller, the database or a location fix, and pass it to get_weather with a database connection.
 * Location requests get a function that posts work to the desktop shell's main thread.
 */
#include "metrics/Commands.h"

#include "commands_decl/AppDb.h"
#include "common/Confined.h"
#include "common/StderrLine.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "lib/Runtime.h"
#include "metrics/GeoClueLocation.h"

#include <cstdio>
#include <fmt/format.h>
#include <utility>

namespace Quill {

namespace fs = std::filesystem;

// The returned function holds a reference to `app`, so it must not outlive it. The shell is looked
// up at each call, not when the function is made, and both a missing shell and a refused post come
// back as errors.
MainThreadPost main_thread_post(App& app)
{
    return [&app](std::function<void()> work) -> Result<void> {
        auto* shell = app.shell();
        if (!shell)
            return fail("the application has no desktop shell");
        if (!shell->post(std::move(work)))
            return fail("the application is exiting");
        return {};
    };
}

// Creates the folder if needed, so the user has a place to put pictures, and then looks for one
// picture per kind of weather. A missing picture is an empty optional, not an error; only a
// missing base directory or a folder that cannot be made fails.
Result<Backdrop> weather_backdrop(Platform::PathResolver const& paths)
{
    auto base = Platform::user_pictures_base(paths);
    if (!base)
        return fail(fmt::format("找不到可以放背景图的目录：{}", base.error()));
    auto folder = *base / "天气背景";
    // Ours below the user's pictures base: made without following a link.
    auto own = ConfinedPath::in_root(folder, "");
    auto created = own ? confined_create_folders(*own) : Confined<void>(std::unexpected(own.error()));
    if (!created)
        return fail(fmt::format("建不了目录 {}：{}", utf8_lossy(folder.string()), created.error().text));
    std::error_code error;

    std::vector<std::string> names;
    // The error_code forms do not throw on a file system error: a folder that cannot be listed
    // gives no names, and a failure midway keeps the names read so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());

    // Stem order decides first, then extension order, and the listing order hardly matters. With
    // "clear.png" and "晴天.jpg" present, "clear.png" wins because its stem is listed first; between
    // "clear.png" and "Clear.JPG" the jpg wins. The last dot splits the name, so "clear.old.jpg"
    // has the stem "clear.old" and does not match.
    auto pick = [&](std::initializer_list<std::string_view> stems) -> std::optional<std::string> {
        for (auto stem : stems) {
            for (std::string_view extension : { "jpg", "jpeg", "png", "webp", "avif" }) {
                for (auto const& name : names) {
                    auto dot = name.rfind('.');
                    if (dot == std::string::npos)
                        continue;
                    if (equals_ignoring_ascii_case(std::string_view(name).substr(0, dot), stem)
                        && equals_ignoring_ascii_case(std::string_view(name).substr(dot + 1), extension))
                        return utf8_lossy((folder / name).string());
                }
            }
        }
        return std::nullopt;
    };
    return Backdrop {
        .dir = utf8_lossy(folder.string()),
        .clear = pick({ "clear", "晴天" }),
        .cloudy = pick({ "cloudy", "阴天3", "阴天" }),
        .rain = pick({ "rain", "雨天" }),
    };
}

Json backdrop_json(Backdrop const& backdrop)
{
    return Json { { "dir", backdrop.dir }, { "clear", backdrop.clear }, { "cloudy", backdrop.cloudy },
        { "rain", backdrop.rain } };
}

namespace {

// The locality of a fix, when it names one.
std::optional<std::string> locality_of(LocationFix const& fix)
{
    // A fix can have a position without a usable place name; a blank name is treated the same as
    // none.
    if (!fix.locality || is_blank(*fix.locality))
        return std::nullopt;
    return fix.locality;
}

} // namespace

void register_metrics_commands(CommandRegistry& registry, MetricsServices services)
{
    // Filled in before the context is built, as the context is constant afterwards and the
    // commands use its location without a check. A caller that supplies its own provider keeps it.
    if (!services.weather.location)
        services.weather.location = std::make_shared<GeoClueLocationProvider>();
    // Each weather command that needs the context holds a shared pointer to it, so it lives on
    // after this function returns. Only `services.weather` is moved from; `services.sampler` is
    // still used below.
    auto context = std::make_shared<WeatherContext const>(std::move(services.weather));

    registry.add_async("device_status", {}, [sampler = services.sampler]() -> Result<Json> {
        auto status = Runtime::shared().block_on([&] { return sampler->sample(); });
        if (!status)
            return fail("读取设备状态失败：" + status.error());
        return device_status_json(*status);
    });

    registry.add_async("metrics_recent", { "limit" }, [](std::optional<std::uint64_t> limit, AppDb db) {
        auto count = metrics_recent_limit(limit);
        return db.run({ .access = DbAccess::ReadOnly, .guarded = false, .failure_prefix = "读取设备指标失败：" },
            [&](Connection& connection) -> DbResult<Json> {
                auto samples = TRY(load_recent_metrics(connection, count));
                Json answer = Json::array();
                for (auto const& sample : samples)
                    answer.push_back(metric_sample_json(sample));
                return answer;
            });
    });

    registry.add_sync(
        "weather_location_status", {}, [context]() -> Result<Json> { return Json(context->location->status_text()); });

    registry.add_async("weather_get", { "city", "refresh", "lang" },
        [context](std::optional<std::string> city, std::optional<bool> refresh, std::optional<std::string> lang,
            AppDb db, App& app) {
            return db.run({ .failure_prefix = "读取天气失败：" }, [&](Connection& connection) -> DbResult<Json> {
                std::optional<std::string> chosen;
                // The city is chosen in steps: the caller's, trimmed; then the saved one; then a
                // location fix, tried only when neither exists. No failure to locate stops the
                // answer: it is logged and the weather is fetched without a chosen city.
                if (city && !is_blank(*city))
                    chosen = std::string(trim_white_space(*city));
                else
                    chosen = TRY(weather_city_read(connection));
                if (!chosen) {
                    auto fix = request_location(context->location, main_thread_post(app), context->timings);
                    if (!fix) {
                        write_stderr_line(fmt::format("[weather] 定位没成功，回落到默认城市：{}", fix.error()));
                    } else if (auto locality = locality_of(*fix); !locality) {
                        write_stderr_line("[weather] 定位成功但拿不到城市名，这次用默认城市");
                    } else {
                        // A failed save is only logged, since the city is already known for this
                        // answer.
                        if (auto saved = weather_city_save(connection, *locality); !saved)
                            write_stderr_line(fmt::format("[weather] 记定位城市失败：{}", saved.error().to_string()));
                        chosen = std::move(locality);
                    }
                }
                // The other sources are never blank here, so this concerns a saved city that is
                // blank: it counts as saved, which skips the location request above, and is then
                // passed on as no city.
                if (chosen && is_blank(*chosen))
                    chosen.reset();
                auto result = TRY(
                    get_weather(*context, connection, std::move(chosen), refresh.value_or(false), lang.value_or("zh")));
                return weather_result_json(result);
            });
        });

    // Unlike weather_get, this is an explicit request to locate, so a failed fix, a fix without a
    // place name and a failed save each end as errors. The city comes from what the save returns,
    // and the refresh flag is always set.
    registry.add_async("weather_locate", { "lang" }, [context](std::optional<std::string> lang, AppDb db, App& app) {
        return db.run({ .failure_prefix = "定位取天气失败：" }, [&](Connection& connection) -> DbResult<Json> {
            auto fix = TRY(request_location(context->location, main_thread_post(app), context->timings));
            auto locality = locality_of(fix);
            if (!locality)
                return std::unexpected(Error::message(
                    "定到位置了，但系统没能说出城市名（可能断网）。先把网络连上再试，或者直接在城市框里填一个。"));
            auto city = TRY(weather_city_save(connection, *locality));
            auto result = TRY(get_weather(*context, connection, city, true, lang.value_or("zh")));
            return weather_result_json(result);
        });
    });

    registry.add_async("weather_backdrop", {}, [](App& app) -> Result<Json> {
        // Two results are nested: the outer one is checked first and gets the prefix, while an
        // error from weather_backdrop itself is passed on by TRY with its own text.
        auto backdrop = Runtime::shared().block_on([&] { return weather_backdrop(app.paths()); });
        if (!backdrop)
            return fail("读取背景图失败：" + backdrop.error());
        return backdrop_json(TRY(std::move(*backdrop)));
    });
}

// The lambdas keep copies of `services` and `sampler`, so the caller's objects need not live until
// registration or start. The sampler pointer in both copies refers to one object, which the
// command and the background service share.
Feature metrics_feature(MetricsServices services, SamplerOptions sampler)
{
    Feature feature { .name = "metrics" };
    feature.register_commands
        = [services](CommandRegistry& registry) { register_metrics_commands(registry, services); };
    feature.background_services = {
        { .name = "metric-sampler",
            .start = [shared = services.sampler, sampler](
                         App&, DbHandleRef handle) { start_metrics_sampler(std::move(handle), shared, sampler); } },
    };
    return feature;
}

} // namespace Quill
