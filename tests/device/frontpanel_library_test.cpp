// The FrontPanel library loaded at run time: where uvix-license looks for it, in which
// order, and what it says and does when none is there or one is not usable.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <frontpanel/library.h>

#include "output.h"

namespace fs = std::filesystem;

namespace {

// A copy of uvix-license in <tmp>/bin, as an installed one sits in /usr/bin, and the
// folder <tmp>/lib beside, where it looks first.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velkor-frontpanel-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root_ = fs::canonical(name);
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "lib");
        fs::create_directories(root_ / "system");
        fs::copy_file(UVIX_LICENSE_EXE, cli_path());
        // Boards of its own; the sim's default pair otherwise.
        std::ofstream(root_ / "boards.json") << R"({"boards":[{"serial":"2140000A1B"}]})";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path cli_path() const { return root_ / "bin/uvix-license"; }
    fs::path beside() const { return root_ / "lib/libokFrontPanel.so"; }
    fs::path on_system_path() const { return root_ / "system/libokFrontPanel.so"; }

    // LD_LIBRARY_PATH stands in for the system's library path, which it leads.
    Ran cli(const std::string& args) const {
        return run_shell("env -u G_MESSAGES_DEBUG LD_LIBRARY_PATH=" + (root_ / "system").string() +
                             " FRONTPANEL_SIM_CONFIG=" + (root_ / "boards.json").string() +
                             " XDG_STATE_HOME=" + (root_ / "state").string() + " " + cli_path().string() + " " + args,
                         root_);
    }

    fs::path root_;
};

// The system itself may hold a libokFrontPanel.so (the simulator's package installed):
// then "none found" cannot be shown here.
bool system_has_one() {
    void* handle = dlopen(frontpanel::library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

}  // namespace

TEST_F(Installed, WithoutTheLibraryEveryBoardCommandSaysSoAndExitsThree) {
    if (system_has_one()) GTEST_SKIP() << "this system has a libokFrontPanel.so on its library path";
    const std::string notice =
        "The FrontPanel library (libokFrontPanel.so) is not installed.\n"
        "Looked in " +
        (root_ / "lib").string() +
        ", then in the system's library path.\n"
        "Put the board vendor's libokFrontPanel.so in " +
        (root_ / "lib").string() +
        " (or install velkor-license-updater-sim to try the tool on simulated boards): "
        "see \"Using it with real boards\" in the README.\n";
    std::ofstream(root_ / "license.hex") << std::string(1056, '0');
    const std::vector<std::string> board_commands = {"list",
                                                     "list --json",
                                                     "read 2140000A1B",
                                                     "read",
                                                     "program " + (root_ / "license.hex").string() + " 2140000A1B",
                                                     "restore 2140000A1B",
                                                     "--verbose list --resources " + root_.string()};
    for (const auto& args : board_commands) {
        const auto run = cli(args);
        EXPECT_EQ(run.status, 3) << args;
        EXPECT_EQ(run.err, notice) << args;
        if (args.ends_with("--json")) {
            // The same text, as the one JSON object on standard output.
            EXPECT_EQ(run.out, nlohmann::json(
                                   {{"error", {{"message", notice.substr(0, notice.size() - 1)}, {"exit_status", 3}}}})
                                       .dump() +
                                   "\n")
                << args;
        } else {
            EXPECT_EQ(run.out, "") << args;
        }
    }
    // What needs no board still works.
    for (const std::string args : {"--help", "--version", "history", "history --json"}) {
        const auto run = cli(args);
        EXPECT_EQ(run.status, 0) << args << ": " << run.err;
        EXPECT_NE(run.out, "") << args;
    }
    EXPECT_EQ(cli("--version").out, "uvix-license " VELKOR_VERSION "\n");
    // A usage error stays one.
    EXPECT_EQ(cli("frobnicate").status, 2);
}

TEST_F(Installed, TheLibraryBesideTheProgramWinsOverTheSystemPath) {
    fs::copy_file(SIM_LIBRARY, beside());
    fs::copy_file(SIM_LIBRARY, on_system_path());
    const auto listed = [this] {
        const auto run = cli("list --verbose --resources " + (root_ / "resources").string());
        EXPECT_EQ(run.status, 0) << run.err;
        return run.err;
    };
    EXPECT_NE(listed().find("FrontPanel library: " + beside().string() + "\n"), std::string::npos);
    // Without it, the one on the library path.
    fs::remove(beside());
    EXPECT_NE(listed().find("FrontPanel library: " + on_system_path().string() + "\n"), std::string::npos);
}

TEST_F(Installed, ALibraryLackingACallIsRefusedWhole) {
    fs::copy_file(PARTIAL_LIBRARY, beside());
    const auto run = cli("list");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "The FrontPanel library " + beside().string() +
                           " lacks the call okFrontPanel_GetDeviceListModel.\n"
                           "Looked in " +
                           (root_ / "lib").string() +
                           ".\n"
                           "Replace " +
                           beside().string() + " with the board vendor's file.\n");
    // It is not passed over for another: the one beside the program is the one meant.
    fs::copy_file(SIM_LIBRARY, on_system_path());
    EXPECT_EQ(cli("list").status, 3);
}

TEST_F(Installed, AFileThatIsNoLibraryIsNamedWithTheLoadersReason) {
    std::ofstream(beside()) << "not a library";
    const auto run = cli("list");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err.rfind("The FrontPanel library (libokFrontPanel.so) could not be loaded: " + beside().string(), 0),
              0u)
        << run.err;
}

// Found on the library path but needing a library that is not installed: not "not
// installed", but the loader's reason.
TEST_F(Installed, ALibraryWhoseOwnDependencyIsMissingIsNotCalledMissing) {
    fs::copy_file(NEEDS_MISSING_LIBRARY, on_system_path());
    const auto run = cli("list");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err.rfind("The FrontPanel library (libokFrontPanel.so) could not be loaded: libvanishing-library.so: "
                            "cannot open shared object file",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("\nLooked in " + (root_ / "lib").string() + ", then in the system's library path.\n"),
              std::string::npos)
        << run.err;
}

// The check a build runs on a vendor's file (VELKOR_FRONTPANEL_LIBRARY).
TEST(FrontPanelCheck, NamesTheFirstMissingCall) {
    const auto check = [](const std::string& library) {
        const int raw = std::system((std::string(FRONTPANEL_CHECK) + " " + library + " >/dev/null 2>&1").c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(check(SIM_LIBRARY), 0);
    EXPECT_EQ(check(PARTIAL_LIBRARY), 1);
    EXPECT_EQ(check("/nonexistent/libokFrontPanel.so"), 1);
    const auto partial = frontpanel::load_file(PARTIAL_LIBRARY);
    EXPECT_FALSE(partial.loaded);
    EXPECT_EQ(partial.message, std::string("The FrontPanel library ") + PARTIAL_LIBRARY +
                                   " lacks the call okFrontPanel_GetDeviceListModel.");
}
