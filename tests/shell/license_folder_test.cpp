// The licence files of a chosen folder, as the host hands them to the page.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "host/license_folder.h"
#include "scratch.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Folder : public testing::Test {
protected:
    void SetUp() override {
        dir = scratch_folder("velkor-folder-");
        fs::create_directories(dir / "old");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    fs::path dir;
};

}  // namespace

TEST_F(Folder, TheHexFilesDirectlyInsideByName) {
    write("license_3C4D.hex", "bb");
    write("LICENSE_1A2B.HEX", "aa");
    write("notes.txt", "x");
    write(".hidden.hex", "h");
    write("old/license_5E6F.hex", "deeper");
    fs::create_directory(dir / "folder.hex");
    const auto answer = velkor::host::read_license_folder(dir.string());
    EXPECT_EQ(answer["folder"], dir.string());
    EXPECT_EQ(answer["files"], json::parse(R"([{"name":"LICENSE_1A2B.HEX","text":"aa"},
                                               {"name":"license_3C4D.hex","text":"bb"}])"));
}

TEST_F(Folder, FilesPastTheLimitsAreNamedNotRead) {
    write("a.hex", "1234");
    write("b.hex", "123456");
    write("c.hex", "12");
    write("d.hex", "1");
    const auto answer =
        velkor::host::read_license_folder(dir.string(), {.file_bytes = 5, .total_bytes = 6, .files = 3});
    EXPECT_EQ(answer["files"], json::parse(R"([{"name":"a.hex","text":"1234"},
                                               {"name":"b.hex","error":"too large for a license file"},
                                               {"name":"c.hex","text":"12"}])"));
    // Bytes that are not UTF-8 reach the page replaced, never as a broken answer.
    write("e.hex", "a\xff");
    const auto text =
        velkor::host::read_license_folder(dir.string()).dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_NE(text.find("a\xef\xbf\xbd"), std::string::npos) << text;
    EXPECT_THROW(velkor::host::read_license_folder((dir / "none").string()), std::runtime_error);
}

// One link to nothing in the folder leaves the rest of it readable: such a name (and a
// loop of links) is left out of the files and named, as a FIFO or a folder is left out.
TEST_F(Folder, ALinkToNoFileIsLeftOutAndNamed) {
    write("license_1A2B.hex", "aa");
    write("old/kept.hex", "bb");
    fs::create_symlink(dir / "gone.hex", dir / "license_3C4D.hex");
    fs::create_symlink(dir / "loop.hex", dir / "loop.hex");
    fs::create_symlink(dir / "old/kept.hex", dir / "link_5E6F.hex");
    ASSERT_EQ(::mkfifo((dir / "pipe.hex").c_str(), 0600), 0);
    const auto answer = velkor::host::read_license_folder(dir.string());
    EXPECT_EQ(answer["files"], json::parse(R"([{"name":"license_1A2B.hex","text":"aa"},
                                               {"name":"link_5E6F.hex","text":"bb"}])"));
    EXPECT_EQ(answer["dangling"], json::parse(R"(["license_3C4D.hex","loop.hex"])"));

    // A folder of nothing but such a link is read, not refused: no file, the link named.
    fs::create_directory(dir / "only");
    fs::create_symlink(dir / "only/gone.hex", dir / "only/license_1A2B.hex");
    const auto alone = velkor::host::read_license_folder((dir / "only").string());
    EXPECT_EQ(alone["files"], json::array());
    EXPECT_EQ(alone["dangling"], json::parse(R"(["license_1A2B.hex"])"));
}
