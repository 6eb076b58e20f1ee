// Reading the config: what is accepted, what makes it unusable, and how that is reported.
#include "config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using fpsim::ConfigError;
using fpsim::ConfigSource;
using nlohmann::json;
using testing::HasSubstr;

namespace {

std::string with_board(const json& fields) {
    json board{{"serial", "A"}};
    board.update(fields);
    return json{{"boards", {board}}}.dump();
}

}  // namespace

TEST(Config, NumbersAreIntegersOrHexStrings) {
    const auto config =
        fpsim::parse_config(with_board({{"model", "0x2B"},
                                        {"device_serial", "0xFFFFFFFF"},
                                        {"capability_word", 134742016},
                                        {"words", {{"0x3f", "0xAb"}, {"0x30", 1}}},
                                        {"timing", {{"busy_ms", "0x10"}}},
                                        {"faults", {{"configure_result", -7}, {"reset_status", "0x10"}}}}),
                            "");
    ASSERT_EQ(config.boards.size(), 1u);
    const auto& b = config.boards[0];
    EXPECT_EQ(b.model, 43);
    EXPECT_EQ(b.device_serial, 0xFFFFFFFFu);
    EXPECT_EQ(b.capability_word, 0x08080000u);
    EXPECT_EQ(b.words, (std::map<int, std::uint32_t>{{0x3F, 0xAB}, {0x30, 1}}));
    EXPECT_EQ(b.timing.busy_ms, 16);
    EXPECT_EQ(b.faults.configure_result, -7);
    EXPECT_EQ(b.faults.reset_status, 0x10u);
    EXPECT_EQ(b.faults.frontpanel_enabled, 1) << "an absent field keeps its default";
    EXPECT_EQ(b.config_area, std::vector<std::uint8_t>(528));
}

TEST(Config, ChaosTakesAnyUnsignedSeedAndARateFromZeroToOne) {
    const struct {
        json chaos;
        std::uint64_t seed;
        double rate;
    } cases[] = {
        {{{"seed", 0}, {"rate", 0}}, 0, 0},
        {{{"seed", 18446744073709551615ULL}, {"rate", 1}}, 18446744073709551615ULL, 1},
        {{{"seed", "0xFFFFFFFFFFFFFFFF"}, {"rate", 0.25}}, 18446744073709551615ULL, 0.25},
        {{{"rate", 1.0}, {"seed", 42}}, 42, 1},
    };
    for (const auto& c : cases) {
        const auto config = fpsim::parse_config(with_board({{"chaos", c.chaos}}), "");
        ASSERT_TRUE(config.boards.at(0).chaos.has_value()) << c.chaos;
        EXPECT_EQ(config.boards[0].chaos->seed, c.seed) << c.chaos;
        EXPECT_EQ(config.boards[0].chaos->rate, c.rate) << c.chaos;
    }
    EXPECT_FALSE(fpsim::parse_config(with_board(json::object()), "").boards.at(0).chaos.has_value());
}

TEST(Config, RelativeFilesAreTakenFromTheConfigFolder) {
    const auto config = fpsim::parse_config(R"({"trace": "t.log", "state": "/abs/s.json", "boards": []})", "/cfg");
    EXPECT_EQ(config.trace, "/cfg/t.log");
    EXPECT_EQ(config.state, "/abs/s.json");
}

TEST(Config, AFaultyFieldIsNamed) {
    const struct {
        std::string text;
        std::string named;
    } cases[] = {
        {"{\"boards\": [", "not valid JSON"},
        {"[]", "config: expected an object"},
        {"{}", "config.boards"},
        {R"({"boards": {}})", "config.boards"},
        {R"({"boards": [], "trase": "x"})", "unknown key \"trase\""},
        {R"({"boards": [], "trace": 1})", "config.trace: expected a string"},
        {R"({"boards": [{}]})", "boards[0].serial"},
        {R"({"boards": [{"serial": ""}]})", "boards[0].serial"},
        {R"({"boards": [{"serial": 12}]})", "boards[0].serial"},
        {with_board({{"model", "43"}}), "boards[0].model: expected an integer"},
        {with_board({{"model", 1.5}}), "boards[0].model: expected an integer"},
        {with_board({{"model", "0x"}}), "boards[0].model"},
        {with_board({{"model", "0x80000000"}}), "boards[0].model: out of range"},
        {with_board({{"device_serial", -1}}), "boards[0].device_serial: out of range"},
        {with_board({{"capability_word", "0x100000000"}}), "boards[0].capability_word: out of range"},
        {with_board({{"words", {{"0x40", 1}}}}), "boards[0].words.0x40"},
        {with_board({{"words", {{"48", 1}}}}), "boards[0].words.48"},
        {with_board({{"words", {{"0x31", 1}}}}), "boards[0].words.0x31"},
        {with_board({{"words", {{"0x30", true}}}}), "boards[0].words.0x30"},
        {with_board({{"config_area", std::string(1054, '0')}}), "boards[0].config_area"},
        {with_board({{"config_area", std::string(1055, '0') + "g"}}), "boards[0].config_area"},
        {with_board({{"timing", {{"busy_ms", -1}}}}), "boards[0].timing.busy_ms: must not be negative"},
        {with_board({{"timing", {{"slow", 1}}}}), "boards[0].timing: unknown key \"slow\""},
        {with_board({{"faults", {{"stuck_busy", 1}}}}), "boards[0].faults.stuck_busy: expected true or false"},
        {with_board({{"faults", {{"stuk_busy", true}}}}), "boards[0].faults: unknown key \"stuk_busy\""},
        {with_board({{"faults", {{"open_result", "0xFFFFFFFF"}}}}), "boards[0].faults.open_result: out of range"},
        {with_board({{"interface", "usb1"}}), "boards[0].interface: expected \"usb3\" or \"usb2\""},
        {R"({"boards": [], "claim": "open"})", "config.claim: expected \"exclusive\" or \"shared\""},
        {with_board({{"timing", {{"ack_ms", -5}}}}), "boards[0].timing.ack_ms: must not be negative"},
        {with_board({{"faults", {{"stall", {{"call", "GetWireOutValue"}}}}}}), "boards[0].faults.stall.call"},
        {with_board({{"faults", {{"stall", {{"call", "UpdateWireOuts"}, {"after", 1}}}}}}),
         "boards[0].faults.stall: unknown key \"after\""},
        {with_board({{"chaos", 0.5}}), "boards[0].chaos: expected an object"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", 0.5}, {"burst", 2}}}}), "boards[0].chaos: unknown key \"burst\""},
        {with_board({{"chaos", {{"rate", 0.5}}}}), "boards[0].chaos.seed: a seed is required"},
        {with_board({{"chaos", {{"seed", 1}}}}), "boards[0].chaos.rate: a rate is required"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", -0.01}}}}),
         "boards[0].chaos.rate: expected a number from 0 to 1"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", 1.01}}}}), "boards[0].chaos.rate: expected a number from 0 to 1"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", "0.5"}}}}),
         "boards[0].chaos.rate: expected a number from 0 to 1"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", true}}}}), "boards[0].chaos.rate: expected a number from 0 to 1"},
        {with_board({{"chaos", {{"seed", 1}, {"rate", nullptr}}}}),
         "boards[0].chaos.rate: expected a number from 0 to 1"},
        {with_board({{"chaos", {{"seed", -1}, {"rate", 0.5}}}}), "boards[0].chaos.seed: out of range"},
        {with_board({{"chaos", {{"seed", 1.5}, {"rate", 0.5}}}}), "boards[0].chaos.seed: expected an integer"},
        {with_board({{"chaos", {{"seed", "12"}, {"rate", 0.5}}}}), "boards[0].chaos.seed: expected an integer"},
        {with_board({{"chaos", {{"seed", true}, {"rate", 0.5}}}}), "boards[0].chaos.seed: expected an integer"},
        {R"({"boards": [{"serial": "A", "chaos": {"seed": 18446744073709551616, "rate": 0}}]})",
         "boards[0].chaos.seed: expected an integer"},
    };
    for (const auto& c : cases) {
        try {
            fpsim::parse_config(c.text, "");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.named)) << c.text;
        }
    }
}

TEST(Config, AnUnusableConfigGivesNoBoardsAndOneLineOnStandardError) {
    const ConfigSource cases[] = {
        {"/cfg/boards.json", R"({"boards": [{"serial": "A", "model": "x"}]})", ""},
        {"/cfg/boards.json", "", "/cfg/boards.json: No such file or directory"},
    };
    for (const auto& source : cases) {
        testing::internal::CaptureStderr();
        const auto config = fpsim::load_config(source);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(config.boards.empty());
        EXPECT_THAT(err, testing::MatchesRegex("frontpanel-sim: cannot use FRONTPANEL_SIM_CONFIG=/cfg/boards.json "
                                               "\\(.+\\); simulating no boards\n"));
    }
}

TEST(Config, WithoutAConfigTwoRealisticBoardsAreSimulated) {
    testing::internal::CaptureStderr();
    const auto config = fpsim::load_config(ConfigSource{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(config.boards.size(), 2u);
    const auto& one = config.boards[0];
    const auto& core = config.boards[1];
    EXPECT_EQ((one.capability_word >> 8) & 0xFF, 0u) << "a UVIX One";
    EXPECT_EQ((core.capability_word >> 8) & 0xFF, 1u) << "a UVIX Core";
    EXPECT_NE(one.device_serial, core.device_serial);
    EXPECT_NE(one.serial, core.serial);
    for (const auto& b : config.boards) {
        EXPECT_EQ(b.model, 43);
        EXPECT_LE(b.serial.size(), 10u);
        EXPECT_GT(b.timing.configure_ms, 0);
        EXPECT_GT(b.timing.idle_after_ms, 0);
        EXPECT_GT(b.timing.busy_ms, 0);
        EXPECT_LT(b.timing.idle_after_ms + 3 * b.timing.busy_ms, 3000) << "the device layer waits at most 3 s";
    }
    EXPECT_TRUE(config.trace.empty());
    EXPECT_TRUE(config.state.empty());
}
