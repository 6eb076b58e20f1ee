#include <uvix/history.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace uvix {

namespace {

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> optional_string(const json& j, const char* key) {
    const json& value = j.at(key);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

[[noreturn]] void fail(std::string_view what, const fs::path& path) {
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

}  // namespace

void to_json(json& j, const HistoryEntry& e) {
    j = json{{"time", e.time},
             {"action", e.action},
             {"fpga_serial", e.fpga_serial},
             {"uvix_serial", e.uvix_serial},
             {"uvix_type", e.uvix_type},
             {"source", or_null(e.source)},
             {"result", e.result},
             {"backup", or_null(e.backup)},
             {"before_sha256", or_null(e.before_sha256)},
             {"after_sha256", or_null(e.after_sha256)},
             {"rolled_back", e.rolled_back ? json(*e.rolled_back) : json(nullptr)}};
    if (e.forced_over) {
        j["forced"] = true;
        j["named_board"] = *e.forced_over;
    }
}

void from_json(const json& j, HistoryEntry& e) {
    HistoryEntry entry{
        .time = j.at("time").get<std::string>(),
        .action = j.at("action").get<std::string>(),
        .fpga_serial = j.at("fpga_serial").get<std::string>(),
        .uvix_serial = j.at("uvix_serial").get<std::string>(),
        .uvix_type = j.at("uvix_type").get<std::string>(),
        .source = optional_string(j, "source"),
        .result = j.at("result").get<std::string>(),
        .backup = optional_string(j, "backup"),
        .before_sha256 = optional_string(j, "before_sha256"),
        .after_sha256 = optional_string(j, "after_sha256"),
        .rolled_back =
            j.at("rolled_back").is_null() ? std::nullopt : std::optional<bool>(j.at("rolled_back").get<bool>()),
        .forced_over = std::nullopt,
    };
    // Lines written before the key existed, and every Program that was not forced, have neither key.
    if (j.contains("forced") && j.at("forced").get<bool>())
        entry.forced_over = j.contains("named_board") ? j.at("named_board").get<std::string>() : std::string();
    if (entry.action != "program" && entry.action != "download" && entry.action != "restore")
        throw json::other_error::create(501, "unknown action " + entry.action, &j);
    e = std::move(entry);
}

void append_history(const fs::path& state_dir, const HistoryEntry& entry) {
    const fs::path path = state_dir / history_file_name;
    // Invalid UTF-8 from outside (a serial, a file name) is replaced, never a reason to lose the line.
    std::string line = json(entry).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("Could not open the history", path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // also gives the lock back
    } closer{fd};
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) fail("Could not lock the history", path);
    // A line torn by an earlier crash must not swallow this one: it gets its own end.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') line = "\n" + line;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Could not write the history", path);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) fail("Could not save the history", path);
}

History parse_history(std::string_view text) {
    History history;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            history.entries.push_back(json::parse(line).get<HistoryEntry>());
        } catch (const json::exception&) {
            ++history.skipped;
        }
    }
    return history;
}

History read_history(const fs::path& state_dir) {
    const fs::path path = state_dir / history_file_name;
    g_autofree gchar* contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            g_warning("Could not read the history %s: %s", path.c_str(), error->message);
        return {};
    }
    History history = parse_history(std::string_view(contents, length));
    if (history.skipped > 0)
        g_warning("Skipped %zu line(s) of %s that are not history entries", history.skipped, path.c_str());
    return history;
}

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
