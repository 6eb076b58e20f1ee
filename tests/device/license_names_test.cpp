// The rule that says which board a licence file's name names, and the matching of files
// to boards, against the table of cases the page's tests read too.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <uvix/license_names.h>

using nlohmann::json;

namespace {

json table() {
    std::ifstream in(LICENSE_NAMES_TABLE);
    return json::parse(in);
}

std::vector<uvix::UVIXInfo> listed(const json& serials) {
    std::vector<uvix::UVIXInfo> boards;
    int n = 0;
    for (const auto& serial : serials)
        boards.push_back({.uvix_type = serial.get<std::string>().empty() ? "Unknown" : "UVIX One",
                          .fpga_serial = "FPGA" + std::to_string(++n),
                          .uvix_serial = serial.get<std::string>()});
    return boards;
}

}  // namespace

TEST(LicenseNames, TheTableOfNames) {
    const auto cases = table().at("names");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto file = c.at("file").get<std::string>();
        SCOPED_TRACE(file);
        const auto boards = listed(c.at("boards"));
        std::vector<std::string> named;
        for (const auto& b : uvix::boards_named(file, boards)) named.push_back(b.uvix_serial);
        EXPECT_EQ(named, c.at("named").get<std::vector<std::string>>());
        for (const auto& b : boards)
            EXPECT_EQ(uvix::license_names_board(file, b.uvix_serial),
                      std::find(named.begin(), named.end(), b.uvix_serial) != named.end())
                << b.uvix_serial;
        // A name that names a listed board always needs the listing to be known.
        if (!named.empty()) {
            EXPECT_TRUE(uvix::could_name_a_board(file));
        }
    }
}

TEST(LicenseNames, ThePlansOfSeveralFiles) {
    const auto plans = table().at("plans");  // named: a range-for over table().at() outlives the table
    for (const auto& c : plans) {
        SCOPED_TRACE(c.at("about").get<std::string>());
        const auto boards = listed(c.at("boards"));
        const auto files = c.at("files").get<std::vector<std::string>>();
        const auto plan = uvix::plan_licenses(boards, files);
        std::map<std::string, std::string> matched;
        std::map<std::string, std::vector<std::string>> several;
        std::vector<std::string> no_file;
        for (const auto& b : plan.boards) {
            if (b.files.size() == 1) matched[b.info.uvix_serial] = b.files[0];
            if (b.files.size() > 1) several[b.info.uvix_serial] = b.files;
            if (b.files.empty()) no_file.push_back(b.info.uvix_serial);
        }
        EXPECT_EQ(matched, (c.at("matched").get<std::map<std::string, std::string>>()));
        EXPECT_EQ(several, (c.at("several").get<std::map<std::string, std::vector<std::string>>>()));
        EXPECT_EQ(no_file, c.at("no_file").get<std::vector<std::string>>());
        EXPECT_EQ(plan.unmatched, c.at("unmatched").get<std::vector<std::string>>());
        EXPECT_EQ(plan.names_several, c.at("names_several").get<std::vector<std::string>>());
    }
}

TEST(LicenseNames, FoldersAndUnreadableBoards) {
    // The rule looks at the last path component only: a folder never names a board.
    EXPECT_TRUE(uvix::license_names_board("/tmp/other/license_1A2B.hex", "1A2B"));
    EXPECT_FALSE(uvix::license_names_board("/tmp/1A2B/license.hex", "1A2B"));
    // Invalid UTF-8 separates like any character that is not a letter.
    EXPECT_TRUE(
        uvix::license_names_board("a\xff"
                                  "1A2B.hex",
                                  "1A2B"));
    const std::vector<uvix::UVIXInfo> boards{{.uvix_type = "Unknown", .fpga_serial = "DEAD", .uvix_serial = "1A2B"}};
    EXPECT_TRUE(uvix::boards_named("license_1A2B.hex", boards).empty());
    const auto plan = uvix::plan_licenses(boards, std::vector<std::string>{"license_1A2B.hex"});
    EXPECT_EQ(plan.unreadable.size(), 1u);
    EXPECT_EQ(plan.unmatched, std::vector<std::string>{"license_1A2B.hex"});
}

TEST(LicenseNames, OnlyHexRunsCouldNameABoard) {
    for (const auto& [file, could] : std::vector<std::pair<std::string, bool>>{{"licence.hex", false},
                                                                               {"license_new.hex", false},
                                                                               {"lab.hex", false},
                                                                               {"abc.hex", true},
                                                                               {"license_123456789.hex", false},
                                                                               {"license_1A2B.txt", false},
                                                                               {"x_0.hex", true}})
        EXPECT_EQ(uvix::could_name_a_board(file), could) << file;
}
