// What a test reads back: a file's bytes, a text's lines, and a shell command's exit
// status with what it printed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What a command did: its exit status and what it printed.
struct Ran {
    int status;  // -1 when it did not exit
    std::string out, err;
};

// Runs a shell command line (quoted where needed); its standard output and error are
// caught in files of the folder `scratch`.
inline Ran run_shell(const std::string& command, const std::filesystem::path& scratch) {
    const auto out = scratch / "out.txt", err = scratch / "err.txt";
    const int raw = std::system((command + " >" + out.string() + " 2>" + err.string()).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}
