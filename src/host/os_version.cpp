#include "os_version.h"

#include <charconv>
#include <vector>

#include <glib.h>

namespace velkor::host {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]) return s.substr(1, s.size() - 2);
    return s;
}

// The value of `KEY=value` (or `Key:\tvalue` with separator ':') in `text`.
std::optional<std::string_view> field(std::string_view text, std::string_view key, char separator) {
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const auto line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == separator)
            return trim(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const char* path) {
    g_autofree gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &text, &size, nullptr)) return std::nullopt;
    return std::string(text, size);
}

}  // namespace

std::optional<std::string> normalize_version(std::string_view raw) {
    raw = trim(raw);
    if (raw.empty() || raw == "n/a") return std::nullopt;
    if (g_ascii_strcasecmp(std::string(raw).c_str(), "rolling") == 0) return "Rolling Release";

    unsigned long long parts[3] = {0, 0, 0};
    std::size_t count = 0;
    const char* p = raw.data();
    const char* end = raw.data() + raw.size();
    while (count < 3) {
        const auto [next, ec] = std::from_chars(p, end, parts[count]);
        if (ec != std::errc{} || next == p) break;
        ++count;
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    if (count == 0 || p != end) return std::string(raw);
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<std::string> version_from_lsb_release(std::string_view output) {
    const auto release = field(output, "Release", ':');
    return release ? normalize_version(*release) : std::nullopt;
}

std::optional<std::string> version_from_os_release(std::string_view text) {
    if (const auto id = field(text, "VERSION_ID", '=')) return normalize_version(unquote(*id));
    if (const auto build = field(text, "BUILD_ID", '='); build && unquote(*build) == "rolling")
        return "Rolling Release";
    return std::nullopt;
}

std::string os_version() {
    g_autofree gchar* out = nullptr;
    gint status = 0;
    const gchar* argv[] = {"lsb_release", "-a", nullptr};
    if (g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
                     &status, nullptr)) {
        const std::string text = out ? out : "";
        if (g_spawn_check_wait_status(status, nullptr))
            if (auto version = version_from_lsb_release(text)) return *version;
    }
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (const auto text = read_file(path))
            if (auto version = version_from_os_release(*text)) return *version;
    if (const auto text = read_file("/etc/lsb-release"))
        if (const auto release = field(*text, "DISTRIB_RELEASE", '='))
            if (auto version = normalize_version(unquote(*release))) return *version;
    for (const char* path : {"/etc/debian_version", "/etc/alpine-release"})
        if (const auto text = read_file(path))
            if (auto version = normalize_version(*text)) return *version;
    return "Unknown";
}

}  // namespace velkor::host
