#include "metrics/Commands.h"

#include "commands_decl/AppDb.h"
#include "lib/Runtime.h"

#include <utility>

namespace Quill {

void register_metrics_commands(CommandRegistry& registry, MetricsServices services)
{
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
}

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
