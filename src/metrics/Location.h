#pragma once

#include "common/Result.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace Quill {

// What the platform's location service says during one request.
struct Located {
    double lat { 0 };
    double lon { 0 };
};
struct Placemark {
    std::optional<std::string> locality;
    std::optional<std::string> admin;
    std::optional<std::string> country;
};
struct LocationDenied { };
struct LocationFailed {
    std::string message;
};
using LocationMessage = std::variant<Located, Placemark, LocationDenied, LocationFailed>;

// A successful request: the coordinate and the place texts of a placemark that arrived in time.
struct LocationFix {
    double lat { 0 };
    double lon { 0 };
    std::optional<std::string> locality;
    std::optional<std::string> admin;
    std::optional<std::string> country;
};

namespace Detail {
struct LocationChannelState {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<LocationMessage> queue;
    bool closed { false };
    bool receiver_gone { false };
};
struct LocationSenderToken;
} // namespace Detail

// One side of a request's channel that may send from any thread. Copies share one registration: the channel
// closes when the last copy is gone. A message sent after the receiver went away is dropped silently.
class LocationSender {
public:
    bool send(LocationMessage message) const;

private:
    friend std::pair<LocationSender, class LocationReceiver> location_channel();
    std::shared_ptr<Detail::LocationSenderToken> m_token;
};

enum class ReceiveEnd {
    TimedOut,
    Closed,
};

// The waiting side; owned by the request, dropped when it returns.
class LocationReceiver {
public:
    ~LocationReceiver();
    LocationReceiver(LocationReceiver&&) = default;
    LocationReceiver& operator=(LocationReceiver&&) = default;

    // A message in arrival order, or why none came within `timeout` (queued messages come first, even once
    // every sender is gone).
    std::variant<LocationMessage, ReceiveEnd> receive(std::chrono::milliseconds timeout);

private:
    friend std::pair<LocationSender, LocationReceiver> location_channel();
    explicit LocationReceiver(std::shared_ptr<Detail::LocationChannelState> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<Detail::LocationChannelState> m_state;
};

std::pair<LocationSender, LocationReceiver> location_channel();

// The platform's location service. `start_on_main` runs on the main thread, where the service may call back;
// it answers through the sender and may hand back a release step that the request runs on the main thread when
// it ends. `reverse_geocode` answers one Placemark through the sender when it finds a place, nothing otherwise.
class LocationProvider {
public:
    virtual ~LocationProvider() = default;
    // "authorized", "denied" or "notDetermined".
    virtual std::string status_text() = 0;
    virtual std::function<void()> start_on_main(LocationSender sender) = 0;
    virtual void reverse_geocode(double lat, double lon, bool english, LocationSender sender) = 0;
};

// Runs work on the application's main thread, or the shell's reason why it cannot.
using MainThreadPost = std::function<Result<void>(std::function<void()>)>;

// The waits of one request. Defaults: 20 s for the fix, 3 s for its placemark.
struct LocationTimings {
    std::chrono::milliseconds fix_wait { 20'000 };
    std::chrono::milliseconds placemark_wait { 3'000 };
};

// The first Placemark within `wait`, discarding every other message; nothing on time-out or a closed channel.
std::optional<Placemark> location_wait(LocationReceiver& receiver, std::chrono::milliseconds wait);

// One fix: blocks the calling worker thread (never the main thread) for at most the two waits.
Result<LocationFix> request_location(
    std::shared_ptr<LocationProvider> const& provider, MainThreadPost const& post, LocationTimings timings = {});

// The text of "等了 {} 秒…": whole seconds as an integer, shorter waits with their fraction.
std::string wait_seconds_text(std::chrono::milliseconds wait);

} // namespace Quill
