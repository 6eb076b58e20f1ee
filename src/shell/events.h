// Events from the host to the page: what may go now and what waits. A progress event
// belongs to one operation on one board (its "operation" and "fpga_serial"); each such
// operation reaches the page at most once per interval. An event that comes sooner is
// kept, replacing the one kept before it, and goes when the interval is up, so the newest
// event of an operation, its last one included, always arrives. Events that name no
// operation (a change of the attached boards) are never held.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::shell {

class EventThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventThrottle(Clock::duration interval = std::chrono::milliseconds(50)) : interval_(interval) {}

    // The event offered at `now`: returned when it may go at once, else kept.
    std::optional<nlohmann::json> offer(nlohmann::json event, Clock::time_point now);
    // When the earliest kept event falls due; none while nothing is kept.
    std::optional<Clock::time_point> next_due() const;
    // The kept events that are due at `now`; they count as sent at `now`.
    std::vector<nlohmann::json> take_due(Clock::time_point now);

private:
    struct Operation {
        Clock::time_point sent;
        std::optional<nlohmann::json> kept;
    };
    void forget_idle(Clock::time_point now);

    Clock::duration interval_;
    std::map<std::string, Operation> operations_;
};

}  // namespace velkor::shell
