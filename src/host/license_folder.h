// The licence files of a folder the user chose, for "License several boards": the page's
// file input cannot choose a folder in WebKitGTK, so the host reads it.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velkor::host {

struct FolderLimits {
    std::size_t file_bytes = 1024 * 1024;        // a licence file holds about 1 KB
    std::size_t total_bytes = 32 * 1024 * 1024;  // what one answer may carry in all
    std::size_t files = 1000;                    // entries read at most
};

// {"folder": path, "files": [{"name", "text"} or {"name", "error"}], "dangling": [name]}:
// the regular files directly in `folder` whose names end in ".hex" (any case), by name;
// not those of its sub-folders. Such a name that is a link to no file (or a loop of
// links) is left out and named in "dangling". A file that cannot be read, or is past a
// limit, has an "error" instead of its text. Text that is not UTF-8 has its invalid bytes replaced when the answer is
// written. Throws std::runtime_error when the folder cannot be read.
nlohmann::json read_license_folder(const std::string& folder, const FolderLimits& limits = {});

}  // namespace velkor::host
