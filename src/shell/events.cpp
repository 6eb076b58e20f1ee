#include "shell/events.h"

namespace velkor::shell {

namespace {

// The operation an event belongs to, or none.
std::optional<std::string> operation_key(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    const auto operation = event.find("operation");
    if (operation == event.end() || !operation->is_string()) return std::nullopt;
    const auto serial = event.find("fpga_serial");
    std::string key = operation->get<std::string>();
    key += '\0';
    if (serial != event.end() && serial->is_string()) key += serial->get<std::string>();
    return key;
}

}  // namespace

void EventThrottle::forget_idle(Clock::time_point now) {
    std::erase_if(operations_,
                  [&](const auto& entry) { return !entry.second.kept && now - entry.second.sent >= interval_; });
}

std::optional<nlohmann::json> EventThrottle::offer(nlohmann::json event, Clock::time_point now) {
    const auto key = operation_key(event);
    if (!key) return event;
    forget_idle(now);
    const auto [it, fresh] = operations_.try_emplace(*key, Operation{now, std::nullopt});
    if (fresh) return event;
    Operation& operation = it->second;
    if (!operation.kept && now - operation.sent >= interval_) {
        operation.sent = now;
        return event;
    }
    operation.kept = std::move(event);
    return std::nullopt;
}

std::optional<EventThrottle::Clock::time_point> EventThrottle::next_due() const {
    std::optional<Clock::time_point> due;
    for (const auto& [key, operation] : operations_)
        if (operation.kept && (!due || operation.sent + interval_ < *due)) due = operation.sent + interval_;
    return due;
}

std::vector<nlohmann::json> EventThrottle::take_due(Clock::time_point now) {
    std::vector<nlohmann::json> due;
    for (auto& [key, operation] : operations_) {
        if (!operation.kept || now < operation.sent + interval_) continue;
        due.push_back(std::move(*operation.kept));
        operation.kept.reset();
        operation.sent = now;
    }
    return due;
}

}  // namespace velkor::shell
