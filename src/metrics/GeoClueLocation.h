#pragma once

#include "metrics/Location.h"

#include <chrono>
#include <string>

namespace Quill {

// The location service of the Linux desktop: GeoClue2 on the system bus, asked for city accuracy under the
// application's desktop id. There is no reverse geocoder here, so no place names come back.
struct GeoClueOptions {
    // The desktop id GeoClue's agent shows and decides on; the application identifier by default.
    std::string desktop_id;
    // Bound of each question to the bus daemon (whether the service is there), asked on the main thread.
    std::chrono::milliseconds bus_timeout { 500 };
};

class GeoClueLocationProvider final : public LocationProvider {
public:
    explicit GeoClueLocationProvider(GeoClueOptions options = {});

    // "authorized" when GeoClue2 is running or can be started on the system bus, else "notDetermined".
    std::string status_text() override;
    // Without GeoClue2 the request fails at once; otherwise its answer arrives where the default main context runs
    // (the desktop's event loop). The release step cancels a request still under way.
    std::function<void()> start_on_main(LocationSender sender) override;
    // No geocoder: the sender is dropped at once, so a placemark wait ends without waiting.
    void reverse_geocode(double lat, double lon, bool english, LocationSender sender) override;

private:
    GeoClueOptions m_options;
};

// The text of the quick failure when the system bus has no GeoClue2.
inline constexpr char const* NO_GEOCLUE_TEXT = "这台机器上没有可用的定位服务（GeoClue2）";

} // namespace Quill
