#include "host/license_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include <uvix/license_names.h>

namespace fs = std::filesystem;

namespace velkor::host {

nlohmann::json read_license_folder(const std::string& folder, const FolderLimits& limits) {
    std::error_code ec;
    std::vector<fs::path> found;
    std::vector<std::string> dangling;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        if (!uvix::has_license_suffix(name) || name.front() == '.') continue;
        // A link whose target is not there (or a loop) is left out and named, as a FIFO or
        // a folder is left out; so is an entry gone since the folder was listed.
        std::error_code gone;
        if (entry.is_regular_file(gone))
            found.push_back(entry.path());
        else if (gone && entry.is_symlink())
            dangling.push_back(name);
        else if (gone && gone != std::errc::no_such_file_or_directory)
            throw std::runtime_error("cannot read the folder " + folder + ": " + gone.message());
    }
    if (ec) throw std::runtime_error("cannot read the folder " + folder + ": " + ec.message());
    std::sort(found.begin(), found.end());
    std::sort(dangling.begin(), dangling.end());

    nlohmann::json files = nlohmann::json::array();
    std::size_t total = 0;
    for (const auto& path : found) {
        if (files.size() == limits.files) break;
        nlohmann::json file{{"name", path.filename().string()}};
        const auto size = fs::file_size(path, ec);
        if (ec) {
            file["error"] = ec.message();
        } else if (size > limits.file_bytes) {
            file["error"] = "too large for a license file";
        } else if (total + size > limits.total_bytes) {
            file["error"] = "not read: the folder holds too much";
        } else {
            std::ifstream in(path, std::ios::binary);
            std::string text{std::istreambuf_iterator<char>(in), {}};
            if (!in.good() && !in.eof()) {
                file["error"] = "cannot be read";
            } else {
                total += text.size();
                file["text"] = std::move(text);
            }
        }
        files.push_back(std::move(file));
    }
    return {{"folder", folder}, {"files", std::move(files)}, {"dangling", std::move(dangling)}};
}

}  // namespace velkor::host
