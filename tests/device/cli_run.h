// uvix-license as the CLI tests run it over simulated boards: in the boards' scratch
// folder, what it printed caught, and the files a test hands it written there.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "output.h"
#include "sim_fixture.h"

// The scratch folder of the boards: their resources folder's parent.
inline std::filesystem::path scratch(const SimBoards& sim) {
    return std::filesystem::path(sim.resources()).parent_path();
}

// Runs the CLI with the given arguments (already shell-quoted where needed), after the
// shell's variable assignments in `env`, if any.
inline Ran cli(const SimBoards& sim, const std::string& args, const std::string& env = "") {
    return run_shell(env + std::string(UVIX_LICENSE_EXE) + " " + args, scratch(sim));
}

// The same with the boards' resources folder, as a command that opens them takes it.
inline Ran cli_on_boards(const SimBoards& sim, const std::string& args) {
    return cli(sim, args + " --resources " + sim.resources());
}

// A file at `relative` in the scratch folder (its folders made) holding `text` and an end
// of line.
inline std::filesystem::path write(const SimBoards& sim, const std::string& relative, const std::string& text) {
    const auto path = scratch(sim) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
    return path;
}
