#include <velkor/xdg.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <glib.h>

namespace velkor {

namespace {

std::string_view trim_left(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

}  // namespace

// By hand rather than g_get_user_special_dir: GLib caches the answer (and $HOME) for the
// whole process, and the rules here must be testable on plain text.
std::optional<std::string> parse_user_dir(std::string_view text, std::string_view key, std::string_view home) {
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = trim_left(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        if (!line.starts_with(key)) continue;
        line = trim_left(line.substr(key.size()));
        if (!line.starts_with('=')) continue;
        line = trim_left(line.substr(1));
        if (!line.starts_with('"')) continue;
        line.remove_prefix(1);

        std::string value;
        if (line.starts_with("$HOME") && (line.size() == 5 || line[5] == '/' || line[5] == '"')) {
            value = home;
            while (value.size() > 1 && value.back() == '/') value.pop_back();
            line.remove_prefix(5);
        } else if (!line.starts_with('/')) {
            continue;
        }
        bool closed = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        if (!closed) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        found = std::move(value);
    }
    return found;
}

std::optional<std::string> download_dir() {
    const auto home = home_dir();
    if (!home) return std::nullopt;
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    const std::string config = config_home && config_home[0] == '/' ? config_home : *home + "/.config";
    g_autofree gchar* path = g_build_filename(config.c_str(), "user-dirs.dirs", nullptr);
    g_autofree gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &text, &size, nullptr)) return std::nullopt;
    auto dir = parse_user_dir(std::string_view(text, size), "XDG_DOWNLOAD_DIR", *home);
    if (dir && dir->empty()) return std::nullopt;
    return dir;
}

}  // namespace velkor
