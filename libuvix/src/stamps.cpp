#include <uvix/stamps.h>

#include <ctime>

#include <fmt/format.h>
#include <glib.h>

namespace uvix {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch());
    const std::time_t seconds = duration_cast<std::chrono::seconds>(ms).count();
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03}Z", text, ms.count() % 1000);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    g_autofree gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
    return digest;
}

}  // namespace uvix
