#include <velkor/resource_dir.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace velkor {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string kebab_case(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!is_upper(c) && !is_lower(c) && !is_digit(c)) {
            flush();
            continue;
        }
        if (is_upper(c) && !word.empty()) {
            // "fooBar", "foo2Bar": after a lower-case letter, digits between them or not.
            std::size_t k = i;
            while (k > 0 && is_digit(name[k - 1])) --k;
            const bool after_lower = k > 0 && is_lower(name[k - 1]) && k + word.size() > i;
            // "HTMLParser": before the last capital of a run when a lower-case one follows.
            const bool ends_run = is_upper(name[i - 1]) && i + 1 < name.size() && is_lower(name[i + 1]);
            if (after_lower || ends_run) flush();
        }
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    flush();
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += '-';
        out += w;
    }
    return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::optional<std::string> resource_directory(std::string_view exe_dir, const char* appdir,
                                              std::string_view package_folder) {
    namespace fs = std::filesystem;
    const fs::path dir(exe_dir);
    const auto parent = dir.parent_path();
    const auto last = dir.filename().string(), before = parent.filename().string();
    if (before == "target" && (last == "debug" || last == "release")) return std::string(exe_dir);

    if (std::string_view(exe_dir).ends_with("/data/usr/bin")) {
        std::error_code ec;
        auto installed = fs::canonical(dir / "../lib" / package_folder, ec);
        if (ec) return std::nullopt;
        return installed.string();
    }
    if (appdir) return join_path(std::string(appdir) + "/usr/lib", package_folder);
    return join_path("/usr/lib", package_folder);
}

std::optional<std::string> current_resource_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resource_directory(exe.parent_path().string(), std::getenv("APPDIR"), kebab_case("Velkor License Updater"));
}

}  // namespace velkor
