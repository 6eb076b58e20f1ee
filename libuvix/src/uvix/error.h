// A failure inside the device layer: the text the user is told (what()), and a detail for
// the log that each step on the way out prefixes with its name, in the manner of GLib's
// g_prefix_error ("backup: read_config: pipe-out 527 of 528 bytes").
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace uvix {

class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& message, std::string detail)
        : std::runtime_error(message), detail_(std::move(detail)) {}

    const std::string& detail() const { return detail_; }
    void prefix(std::string_view step) { detail_ = std::string(step) + ": " + detail_; }

private:
    std::string detail_;
};

// Runs `body` as the step `name`: a DeviceError leaving it gets the name in front of its
// detail; any other exception becomes a DeviceError whose message and detail are its text.
template <typename F>
decltype(auto) in_step(std::string_view name, F&& body) {
    try {
        return body();
    } catch (DeviceError& e) {
        e.prefix(name);
        throw;
    } catch (const std::exception& e) {
        throw DeviceError(e.what(), std::string(name) + ": " + e.what());
    }
}

}  // namespace uvix
