#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "metrics/DeviceMetrics.h"
#include "metrics/Location.h"
#include "metrics/MetricsStore.h"
#include "metrics/Weather.h"

#include <memory>

namespace Quill {

// What the device, location and weather commands work with. The defaults are the real machine and services;
// tests put fixture trees, scripted providers and loopback servers in their place.
struct MetricsServices {
    // Shared by the status command and the sampler thread (the CPU share and the core count live in it).
    std::shared_ptr<DeviceSampler> sampler { std::make_shared<DeviceSampler>() };
    // The weather services, the location service (GeoClue2 when empty), the location waits and the clock of the
    // weather cache.
    WeatherContext weather {};
};

// The folder "天气背景" in the first of Documents, Pictures and the application data folder the platform names,
// created when missing, with the picture found for each kind of weather.
struct Backdrop {
    std::string dir;
    std::optional<std::string> clear;
    std::optional<std::string> cloudy;
    std::optional<std::string> rain;
};
Result<Backdrop> weather_backdrop(Platform::PathResolver const& paths);
Json backdrop_json(Backdrop const& backdrop);

// The shell's main thread as the location request reaches it.
MainThreadPost main_thread_post(App& app);

void register_metrics_commands(CommandRegistry& registry, MetricsServices services = {});

// The device metrics, location and weather as the application's feature: the commands and the "metric-sampler"
// thread, started after the credential line in every mode.
Feature metrics_feature(MetricsServices services = {}, SamplerOptions sampler = {});

} // namespace Quill
