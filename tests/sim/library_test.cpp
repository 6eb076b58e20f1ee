// The shared library as programs see it: the config named by the environment, what an
// unusable config does, and the state and trace files shared by several processes.
#include "library_port.h"
#include "mcu.h"
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

using namespace simtest;
using nlohmann::json;

namespace {

// Writes a config and names it in the environment; the fixture unsets it around each test.
std::string use_config(const TempDir& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    ::setenv("FRONTPANEL_SIM_CONFIG", dir.file(name).c_str(), 1);
    return dir.file(name);
}

class Library : public testing::Test {
protected:
    void SetUp() override { ::unsetenv("FRONTPANEL_SIM_CONFIG"); }
    void TearDown() override { ::unsetenv("FRONTPANEL_SIM_CONFIG"); }
    TempDir dir;
};

int device_count() {
    LibraryPort p;
    return okFrontPanel_GetDeviceCount(p.handle());
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (auto b : bytes) std::snprintf(pair, sizeof pair, "%02x", b), text += pair;
    return text;
}

// Starts the probe with the given arguments; its standard output goes to out_path.
pid_t start_probe(const std::vector<std::string>& args, const std::string& out_path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        std::vector<char*> argv{const_cast<char*>(FRONTPANEL_SIM_PROBE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(Library, AnUnusableConfigIsReportedOnceHoweverManyHandles) {
    const std::string path =
        use_config(dir, "bad.json", R"({"boards": [{"serial": "A", "faults": {"stuck_busy": "yes"}}]})");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        LibraryPort p;
        EXPECT_EQ(okFrontPanel_GetDeviceCount(p.handle()), 0);
        EXPECT_NE(p.open("A"), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, testing::HasSubstr(path));
    EXPECT_THAT(err, testing::HasSubstr("boards[0].faults.stuck_busy"));
}

TEST_F(Library, ANewConfigServesNewHandlesWhileOldHandlesKeepTheirBoards) {
    use_config(dir, "first.json", R"({"boards": [{"serial": "A"}]})");
    LibraryPort old_handle;
    ASSERT_EQ(old_handle.open("A"), 0);

    use_config(dir, "second.json", R"({"boards": [{"serial": "B"}, {"serial": "C"}]})");
    EXPECT_EQ(device_count(), 2);
    EXPECT_EQ(okFrontPanel_GetDeviceCount(old_handle.handle()), 1);
    ASSERT_TRUE(bring_up(old_handle, "A", dir.bitfile())) << "the old handle lost its board";

    ::unsetenv("FRONTPANEL_SIM_CONFIG");
    LibraryPort p;
    char serial[11];
    okFrontPanel_GetDeviceListSerial(p.handle(), 0, serial);
    serial[10] = '\0';
    EXPECT_EQ(okFrontPanel_GetDeviceCount(p.handle()), 2);
    EXPECT_STREQ(serial, "2140000A1B") << "unset means the built-in boards";
}

TEST_F(Library, TheBuiltInBoardsAnswerTheProtocolWithTheStandInBitfile) {
    for (const auto& [serial, capability] :
         {std::pair{"2140000A1B", 0x08080000u}, std::pair{"2140000C2D", 0x10020100u}}) {
        LibraryPort p;
        ASSERT_TRUE(bring_up(p, serial, STAND_IN_BITFILE)) << serial;
        p.update_wire_outs();
        EXPECT_EQ(p.wire_out(0x31), capability) << serial;
        EXPECT_EQ(read_area(p), std::vector<std::uint8_t>(528)) << serial;
    }
}

TEST_F(Library, ANullHandleIsRefused) {
    char serial[11] = "untouched";
    unsigned char byte = 0;
    EXPECT_EQ(okFrontPanel_GetDeviceCount(nullptr), 0);
    okFrontPanel_GetDeviceListSerial(nullptr, 0, serial);
    EXPECT_STREQ(serial, "untouched");
    EXPECT_NE(okFrontPanel_OpenBySerial(nullptr, "A"), 0);
    EXPECT_NE(okFrontPanel_ConfigureFPGA(nullptr, "x"), 0);
    EXPECT_EQ(okFrontPanel_GetWireOutValue(nullptr, 0x22), 0u);
    EXPECT_LT(okFrontPanel_ReadFromPipeOut(nullptr, 0xB0, 1, &byte), 0);
    okFrontPanel_Destruct(nullptr);
}

TEST_F(Library, ProcessesWritingAtOnceLoseNoRecordAndTheirTraceLinesStayWhole) {
    const json config{{"trace", dir.file("trace.log")},
                      {"state", dir.file("state.json")},
                      {"boards", {{{"serial", "A"}}, {{"serial", "B"}}}}};
    use_config(dir, "boards.json", config.dump());

    // Every commit rewrites the whole file: without the lock one process would put back
    // the other's older entry.
    const pid_t a = start_probe({"write", "A", dir.bitfile(), "1", "40"}, dir.file("a.out"));
    const pid_t b = start_probe({"write", "B", dir.bitfile(), "101", "140"}, dir.file("b.out"));
    ASSERT_EQ(wait_for(a), 0);
    ASSERT_EQ(wait_for(b), 0);

    std::ifstream in(dir.file("state.json"));
    const json state = json::parse(in);
    EXPECT_EQ(state.value("A", ""), hex(record(40)));
    EXPECT_EQ(state.value("B", ""), hex(record(140)));

    ASSERT_EQ(wait_for(start_probe({"read", "B", dir.bitfile()}, dir.file("read.out"))), 0);
    std::ifstream read_out(dir.file("read.out"));
    std::string read_back;
    read_out >> read_back;
    EXPECT_EQ(read_back, hex(record(140))) << "another process does not see the saved area";

    // A line torn by another process's write would show a stray handle number or text.
    const std::regex whole_line(R"(h[0-9]+ [A-Za-z]+( "[^"]*"| [-0-9a-fx]+| ->)*)");
    std::ifstream trace(dir.file("trace.log"));
    int lines = 0;
    for (std::string line; std::getline(trace, line); ++lines)
        ASSERT_TRUE(std::regex_match(line, whole_line)) << "line " << lines << ": " << line;
    EXPECT_GE(lines, 80 * 18) << "a write takes at least 18 calls";
}
