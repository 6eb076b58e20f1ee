// A scratch folder for one test, with a stand-in bitfile in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"

namespace simtest {

class TempDir {
public:
    TempDir() {
        path_ = scratch_folder("frontpanel-sim-test-");
        std::ofstream(bitfile()) << "stand-in\n";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string bitfile() const { return file("design.bit"); }

private:
    std::filesystem::path path_;
};

}  // namespace simtest
