// A scratch folder of a test's own, made by mkdtemp: never one that an earlier run left
// behind, which a folder named by the process id can be once process ids wrap around (at
// 32768 by default) on a machine that runs many tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

inline std::filesystem::path scratch_folder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder " + pattern);
    return pattern;
}
