/*
 * Carries one location request from a worker thread to a provider on the main thread and back,
 * over a small message channel. request_location posts the provider's start together with a
 * sender, then drains the receiver until a coordinate, a refusal, a failure, the deadline or the
 * end of the last sender. A coordinate opens a second wait, for its placemark. Both ends of the
 * channel share one state under its mutex: the token's destructor closes it for the receiver, and
 * the receiver's destructor marks it abandoned for senders.
 */
#include "metrics/Location.h"

#include <fmt/format.h>

namespace Quill {

namespace Detail {

// Copies of a sender share one of these through a shared_ptr, so the destructor runs once, when
// the last copy goes.
struct LocationSenderToken {
    explicit LocationSenderToken(std::shared_ptr<LocationChannelState> state)
        : state(std::move(state))
    {
    }
    // Wakes a receiver blocked in wait_for; otherwise a provider that drops its sender unanswered
    // would cost the waiter its whole timeout.
    ~LocationSenderToken()
    {
        std::lock_guard lock(state->lock);
        state->closed = true;
        state->ready.notify_all();
    }
    std::shared_ptr<LocationChannelState> state;
};

} // namespace Detail

std::pair<LocationSender, LocationReceiver> location_channel()
{
    auto state = std::make_shared<Detail::LocationChannelState>();
    LocationSender sender;
    sender.m_token = std::make_shared<Detail::LocationSenderToken>(state);
    return { std::move(sender), LocationReceiver(std::move(state)) };
}

bool LocationSender::send(LocationMessage message) const
{
    // A default-constructed or moved-from sender has no token.
    if (!m_token)
        return false;
    auto& state = *m_token->state;
    std::lock_guard lock(state.lock);
    if (state.receiver_gone)
        return false;
    state.queue.push_back(std::move(message));
    state.ready.notify_all();
    return true;
}

LocationReceiver::~LocationReceiver()
{
    // A moved-from receiver has no state left and must not mark the channel as abandoned.
    if (!m_state)
        return;
    std::lock_guard lock(m_state->lock);
    m_state->receiver_gone = true;
    m_state->queue.clear();
}

std::variant<LocationMessage, ReceiveEnd> LocationReceiver::receive(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->lock);
    // wait_for returns the predicate's value, so `woken` is false only when the time ran out with
    // the queue empty and the channel still open.
    bool woken = m_state->ready.wait_for(lock, timeout, [&] { return !m_state->queue.empty() || m_state->closed; });
    if (!m_state->queue.empty()) {
        auto message = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return message;
    }
    return woken ? ReceiveEnd::Closed : ReceiveEnd::TimedOut;
}

std::string wait_seconds_text(std::chrono::milliseconds wait)
{
    // 20000 ms gives "20", 1500 ms gives "1.5".
    if (wait.count() % 1000 == 0)
        return std::to_string(wait.count() / 1000);
    return fmt::format("{}", static_cast<double>(wait.count()) / 1000.0);
}

std::optional<Placemark> location_wait(LocationReceiver& receiver, std::chrono::milliseconds wait)
{
    // Fixed once, so discarded messages cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto remaining
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast cuts to whole milliseconds, so a remainder below 1 ms already counts as
        // expired.
        if (remaining <= std::chrono::milliseconds::zero())
            return std::nullopt;
        auto received = receiver.receive(remaining);
        if (std::holds_alternative<ReceiveEnd>(received))
            return std::nullopt;
        if (auto* placemark = std::get_if<Placemark>(&std::get<LocationMessage>(received)))
            return std::move(*placemark);
    }
}

Result<LocationFix> request_location(
    std::shared_ptr<LocationProvider> const& provider, MainThreadPost const& post, LocationTimings timings)
{
    if (provider->status_text() == "denied")
        return fail("系统里没有给这个应用定位权限。去「系统设置 → 隐私与安全性 → "
                    "定位服务」里打开它，或者在天气卡里直接填城市。");
    auto [sender, receiver] = location_channel();
    // The provider's release step runs on the main thread once the request has ended, whichever comes last: the
    // start or the end.
    struct Release {
        std::mutex lock;
        bool ended { false };
        std::function<void()> step;
    };
    // Shared with the posted closure, which may run after this function has timed out and
    // returned.
    auto release = std::make_shared<Release>();
    // The closure is mutable so it can move its sender into the provider; a copy kept here would
    // hold the channel open after the provider dropped its own.
    auto posted = post([provider, sender = std::move(sender), release]() mutable {
        auto step = provider->start_on_main(std::move(sender));
        std::unique_lock lock(release->lock);
        if (!release->ended) {
            release->step = std::move(step);
            return;
        }
        // The request ended before the start returned, so finish found no step to post. It runs
        // here, already on the main thread and without the lock.
        lock.unlock();
        if (step)
            step();
    });
    if (!posted)
        return fail(fmt::format("没法在主线程发起定位：{}", posted.error()));

    auto finish = [&](Result<LocationFix> result) {
        std::function<void()> step;
        {
            std::lock_guard lock(release->lock);
            release->ended = true;
            step = std::move(release->step);
        }
        // Posted outside the lock. A failed post is ignored because the request's result is
        // already settled.
        if (step)
            (void)post(std::move(step));
        return result;
    };

    auto waited = wait_seconds_text(timings.fix_wait);
    auto deadline = std::chrono::steady_clock::now() + timings.fix_wait;
    for (;;) {
        auto remaining
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining <= std::chrono::milliseconds::zero())
            return finish(fail(
                fmt::format("等了 {} 秒还没定出位置。系统定位服务可能关着，或者这台机器没有可用的定位源。", waited)));
        auto received = receiver.receive(remaining);
        if (auto* end = std::get_if<ReceiveEnd>(&received)) {
            if (*end == ReceiveEnd::TimedOut)
                return finish(fail(fmt::format("等了 {} 秒还没定出位置。", waited)));
            return finish(fail("定位请求没有送回任何结果。"));
        }
        auto& message = std::get<LocationMessage>(received);
        // A placemark ahead of any coordinate has nothing to belong to.
        if (std::holds_alternative<Placemark>(message))
            continue;
        if (std::holds_alternative<LocationDenied>(message))
            return finish(fail("你拒绝了定位授权。可以在「系统设置 → 隐私与安全性 → "
                               "定位服务」里重新打开，或者在天气卡里直接填城市。"));
        if (auto* failed = std::get_if<LocationFailed>(&message))
            return finish(fail(fmt::format("系统没能定出位置：{}", failed->message)));
        auto located = std::get<Located>(message);
        LocationFix fix;
        fix.lat = located.lat;
        fix.lon = located.lon;
        // This wait starts when the coordinate arrives, so the defaults allow up to 20 s plus 3 s.
        // Without a placemark the fix still succeeds, with its three texts empty.
        if (auto placemark = location_wait(receiver, timings.placemark_wait)) {
            fix.locality = std::move(placemark->locality);
            fix.admin = std::move(placemark->admin);
            fix.country = std::move(placemark->country);
        }
        return finish(fix);
    }
}

} // namespace Quill
