// Where the page may write: files directly inside the resource directory or directly
// inside the Downloads folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::host {

class Scope {
public:
    // "<folder>/*" for each folder that is known. A folder reached through symbolic links
    // is also allowed under its canonical path, which is how an existing file in it is
    // checked.
    Scope(const std::optional<std::string>& resource_dir, const std::optional<std::string>& download_dir);
    explicit Scope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

    // fnmatch(3) with FNM_PATHNAME | FNM_PERIOD: "*" crosses no "/" and matches no
    // leading "."; every other character must match exactly.
    bool allows(const std::string& path) const;
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

// The folder written so that fnmatch reads every character of it literally.
std::string fnmatch_literal(std::string_view folder);

bool has_parent_component(std::string_view path);

// The folder as the write scope and the page see it: its canonical path (realpath) when
// it exists, else the path with "." and ".." worked out by name. A configured
// "$HOME/Downloads/../Downloads" is then the Downloads folder itself, and the names the
// page builds from it carry no "..".
std::optional<std::string> canonical_folder(const std::optional<std::string>& folder);

// Writes `contents` to `path` (created rw-rw-rw- less umask, or truncated). The error
// text on refusal or failure.
std::optional<std::string> write_text_file(const Scope& scope, const std::string& path, std::string_view contents);

}  // namespace velkor::host
