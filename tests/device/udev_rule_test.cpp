// uvix-license install-udev-rule on a folder of the test's own, with a udevadm of the
// test's own first on PATH that records how it was called.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "udev_rule.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class InstallUdevRule : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("udev-rule-test-" + std::to_string(getpid()));
    fs::path rules = dir / "etc/udev/rules.d";
    fs::path source = dir / "carried.rules";
    fs::path calls = dir / "udevadm.calls";
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

    void SetUp() override {
        fs::create_directories(dir / "bin");
        std::ofstream(source) << "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"151f\", TAG+=\"uaccess\"\n";
        udevadm("exit 0");
        setenv("PATH", (dir / "bin").string().append(":").append(old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    void udevadm(const std::string& then) {
        const auto tool = dir / "bin/udevadm";
        std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n" << then << "\n";
        fs::permissions(tool, fs::perms(0755));
    }
    int run(bool root, std::string& out, std::string& err) {
        std::ostringstream o, e;
        int status = uvix_cli::install_udev_rule(
            {.source = source, .rules_dir = rules, .root = root, .command = "sudo uvix-license install-udev-rule"}, o,
            e);
        out = o.str();
        err = e.str();
        return status;
    }
};

TEST_F(InstallUdevRule, AsRootCopiesTheRuleAndHasUdevApplyItToTheVendorsBoards) {
    std::string out, err;
    ASSERT_EQ(run(true, out, err), 0) << err;
    const auto installed = rules / uvix_cli::udev_rule_name;
    EXPECT_EQ(read(installed), read(source));
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(read(calls),
              "control --reload\ntrigger --action=change --subsystem-match=usb --attr-match=idVendor=151f\n");
    EXPECT_EQ(err, "");
    // Again over the installed one: replaced, nothing else left in the folder.
    std::ofstream(source) << "# newer\n";
    ASSERT_EQ(run(true, out, err), 0) << err;
    EXPECT_EQ(read(installed), "# newer\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(rules), fs::directory_iterator()), 1);
}

TEST_F(InstallUdevRule, WithoutRootItRefusesAndSaysHowToRunIt) {
    std::string out, err;
    EXPECT_EQ(run(false, out, err), 1);
    EXPECT_NE(err.find("needs root; run: sudo uvix-license install-udev-rule"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(rules));
    EXPECT_FALSE(fs::exists(calls));
}

TEST_F(InstallUdevRule, ACopyWithoutTheRuleOrAUdevThatFailsIsSaid) {
    std::string out, err;
    fs::remove(source);
    EXPECT_EQ(run(true, out, err), 1);
    EXPECT_NE(err.find("carries no udev rule"), std::string::npos) << err;

    std::ofstream(source) << "# rule\n";
    udevadm("echo 'Failed to send reload request: No such file or directory' >&2; exit 1");
    EXPECT_EQ(run(true, out, err), 0);  // the rule is in place
    EXPECT_TRUE(fs::exists(rules / uvix_cli::udev_rule_name));
    EXPECT_NE(err.find("Failed to send reload request"), std::string::npos) << err;
    EXPECT_NE(err.find("plug the boards in again"), std::string::npos) << err;
}

}  // namespace
