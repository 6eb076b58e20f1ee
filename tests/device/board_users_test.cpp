// Who holds a board's USB device node open, read from a sysfs and a /proc laid out in a
// folder: the vendor's devices by their serial, their nodes, and the processes whose
// open-file links name a node.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <uvix/board_users.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A USB device folder under devices/, linked from bus/usb/devices/ as sysfs links it.
void usb_device(const fs::path& sys, const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& attributes) {
    const auto dir = sys / "devices/pci0000:00/usb" / name;
    fs::create_directories(dir);
    for (const auto& [key, value] : attributes) write(dir / key, value + "\n");
    fs::create_directories(sys / "bus/usb/devices");
    fs::create_symlink(fs::path("../../../devices/pci0000:00/usb") / name, sys / "bus/usb/devices" / name);
}

class BoardUsers : public testing::Test {
public:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fmt::format("velkor-board-users-{}", ::getpid());
        fs::remove_all(root_);
        places_ = {.sysfs = root_ / "sys", .proc = root_ / "proc", .dev = {"/dev", "/testbed/dev"}};
        const auto& sys = places_.sysfs;
        // Board A, by busnum and devnum: bus/usb/001/002.
        usb_device(
            sys, "1-1",
            {{"idVendor", "151f"}, {"idProduct", "0040"}, {"busnum", "1"}, {"devnum", "2"}, {"serial", "2140000A1B"}});
        // Its interface, which has no device of its own.
        usb_device(sys, "1-1:1.0", {{"bInterfaceNumber", "00"}});
        // Board C, by its uevent's DEVNAME alone: bus/usb/003/004.
        usb_device(sys, "3-1",
                   {{"idVendor", "151f"},
                    {"idProduct", "0041"},
                    {"serial", "2140000C2D"},
                    {"uevent", "MAJOR=189\nDEVNAME=bus/usb/003/004\nDEVTYPE=usb_device"}});
        // Another vendor's device with board A's serial, and one of ours whose DEVNAME
        // leaves the dev folder: neither is a board.
        usb_device(sys, "2-1", {{"idVendor", "1d6b"}, {"busnum", "2"}, {"devnum", "1"}, {"serial", "2140000A1B"}});
        usb_device(sys, "4-1", {{"idVendor", "151f"}, {"serial", "2140000E5F"}, {"uevent", "DEVNAME=../sda"}});
        fs::create_directories(places_.proc);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A process in the /proc tree with its comm (none: no comm file) and open-file links.
    void process(long pid, std::optional<std::string> comm, const std::vector<std::string>& links) {
        const auto dir = places_.proc / std::to_string(pid);
        fs::create_directories(dir / "fd");
        if (comm) write(dir / "comm", *comm + "\n");
        int n = 0;
        for (const auto& link : links) fs::create_symlink(link, dir / "fd" / std::to_string(n++));
    }

    fs::path root_;
    uvix::UsbPlaces places_;
};

TEST_F(BoardUsers, FindsTheVendorsDevicesWithTheirNodesAndSerials) {
    const auto boards = uvix::usb_boards(places_);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].name, "1-1");
    EXPECT_EQ(boards[0].node, "bus/usb/001/002");
    EXPECT_EQ(boards[0].product, "0040");
    EXPECT_EQ(boards[0].serial, "2140000A1B");
    EXPECT_EQ(boards[1].name, "3-1");
    EXPECT_EQ(boards[1].node, "bus/usb/003/004");
    EXPECT_EQ(boards[1].serial, "2140000C2D");
    EXPECT_TRUE(uvix::usb_boards({.sysfs = root_ / "no-sysfs"}).empty());
}

TEST_F(BoardUsers, NamesTheOtherProcessThatHoldsTheBoardsNode) {
    struct Case {
        const char* what;
        const char* serial;
        void (*lay_out)(BoardUsers&);
        std::optional<long> pid;  // the process named, none for none
        const char* program;
    };
    const long self = ::getpid();
    static long own;
    own = self;
    const Case cases[] = {
        {"no USB device has the serial", "2140000FFF",
         [](BoardUsers& t) { t.process(4242, "fpgaview", {"/dev/bus/usb/009/009"}); }, std::nullopt, ""},
        {"the device is held by nobody", "2140000A1B",
         [](BoardUsers& t) {
             t.process(100, "bash",
                       {"/dev/pts/0", "/dev/null", "/dev/bus/usb/001/003", "/dev/bus/usb/001/002 (deleted)"});
         },
         std::nullopt, ""},
        {"another process holds it", "2140000A1B",
         [](BoardUsers& t) {
             t.process(100, "bash", {"/dev/pts/0"});
             t.process(4242, "fpgaview", {"/dev/null", "/dev/bus/usb/001/002"});
         },
         4242, "fpgaview"},
        {"a board found by its uevent, held", "2140000C2D",
         [](BoardUsers& t) { t.process(77, "scope", {"/dev/bus/usb/003/004"}); }, 77, "scope"},
        {"held inside a umockdev testbed's dev folder", "2140000A1B",
         [](BoardUsers& t) { t.process(78, "helper", {"/testbed/dev/bus/usb/001/002"}); }, 78, "helper"},
        {"only this process holds it", "2140000A1B",
         [](BoardUsers& t) { t.process(own, "uvix-license", {"/dev/bus/usb/001/002"}); }, std::nullopt, ""},
        {"the serial of another vendor's device", "2140000E5F",
         [](BoardUsers& t) {
             t.process(79, "x", {"/sda", "/dev/../sda"});
         },
         std::nullopt, ""},
        {"unreadable entries are passed over", "2140000A1B",
         [](BoardUsers& t) {
             const auto proc = t.places_.proc;
             write(proc / "500/fd", "not a folder");            // fd is no folder
             fs::create_directories(proc / "501");              // no fd at all
             write(proc / "502/fd/3", "/dev/bus/usb/001/002");  // an open file that is no link
             fs::create_symlink("/elsewhere", proc / "503");    // a process folder that is a link
             fs::create_symlink("500", proc / "self");          // not a process
             write(proc / "uptime", "1.0 1.0");
             t.process(9000, std::nullopt, {"/dev/bus/usb/001/002"});  // found, its comm unreadable
         },
         9000, "a program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(places_.proc);
        fs::create_directories(places_.proc);
        c.lay_out(*this);
        const auto user = uvix::board_user(c.serial, places_);
        ASSERT_EQ(user.has_value(), c.pid.has_value()) << (user ? user->text() : "");
        if (!user) continue;
        EXPECT_EQ(user->pid, *c.pid);
        EXPECT_EQ(user->program, c.program);
        EXPECT_EQ(user->text(), fmt::format("{} (process {})", c.program, *c.pid));
    }
    // The same node, asked for by node and with this process as another.
    fs::remove_all(places_.proc);
    process(self, "uvix-license", {"/dev/bus/usb/001/002"});
    EXPECT_FALSE(uvix::node_user("bus/usb/001/002", places_).has_value());
    const auto seen = uvix::node_user("bus/usb/001/002", places_, self + 1);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->pid, self);
}

}  // namespace
