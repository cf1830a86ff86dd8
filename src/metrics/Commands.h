#pragma once

#include "lib/CommandRegistry.h"
#include "lib/Feature.h"
#include "metrics/DeviceMetrics.h"
#include "metrics/MetricsStore.h"

#include <memory>

namespace Quill {

// What the device, location and weather commands work with. The defaults are the real machine and services;
// tests put fixture trees, scripted providers and loopback servers in their place.
struct MetricsServices {
    // Shared by the status command and the sampler thread (the CPU share and the core count live in it).
    std::shared_ptr<DeviceSampler> sampler { std::make_shared<DeviceSampler>() };
};

void register_metrics_commands(CommandRegistry& registry, MetricsServices services = {});

// The device metrics, location and weather as the application's feature: the commands and the "metric-sampler"
// thread, started after the credential line in every mode.
Feature metrics_feature(MetricsServices services = {}, SamplerOptions sampler = {});

} // namespace Quill
