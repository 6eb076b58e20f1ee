#include "scope.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <unistd.h>

#include <glib.h>

namespace velkor::host {

namespace {

std::optional<std::string> canonical(const std::string& path) {
    // realpath, not g_canonicalize_filename: symbolic links must be resolved. Its buffer
    // comes from malloc, which g_free releases.
    g_autofree char* real = realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    return std::string(real);
}

}  // namespace

std::string fnmatch_literal(std::string_view folder) {
    std::string out;
    for (char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Scope::Scope(const std::optional<std::string>& resource_dir, const std::optional<std::string>& download_dir) {
    for (const auto* folder : {&resource_dir, &download_dir}) {
        if (!*folder) continue;
        patterns_.push_back(fnmatch_literal(**folder) + "/*");
        if (auto real = canonical(**folder); real && *real != **folder)
            patterns_.push_back(fnmatch_literal(*real) + "/*");
    }
}

bool Scope::allows(const std::string& path) const {
    for (const auto& pattern : patterns_)
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    return false;
}

std::optional<std::string> canonical_folder(const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return folder;
    if (auto real = canonical(*folder)) return real;
    std::string normal = std::filesystem::path(*folder).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> write_text_file(const Scope& scope, const std::string& path, std::string_view contents) {
    if (has_parent_component(path)) return "cannot traverse directory, rewrite the path without the use of `../`";
    // A NUL would end the name the system sees before the name that was checked.
    if (path.find('\0') != std::string::npos) return "path not allowed on the configured scope: " + path;
    // An existing file is judged, and written, by where it really is.
    const std::string target = canonical(path).value_or(path);
    if (!scope.allows(target)) return "path not allowed on the configured scope: " + path;

    auto os_error = [&](int err) { return "path: " + path + ": " + std::strerror(err); };
    // O_NOFOLLOW: a name that was no existing file when checked is never followed out of
    // scope (a dangling link, or a link put there after the check).
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return os_error(errno);
    return std::nullopt;
}

}  // namespace velkor::host
