// Pure decoding and formatting: status words, identity records, licence texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uvix/operations.h>
#include <uvix/uvix.h>

using uvix::UVIXStatus;

TEST(StatusWord, DecodesByBitPriority) {
    const struct {
        unsigned int word;
        UVIXStatus status;
    } cases[] = {
        {0x00, UVIXStatus::Idle}, {0x04, UVIXStatus::Busy},  {0x08, UVIXStatus::Done},       {0x10, UVIXStatus::Error},
        {0x0C, UVIXStatus::Busy}, {0x18, UVIXStatus::Error}, {0x14, UVIXStatus::Busy},       {0x01, UVIXStatus::Busy},
        {0x20, UVIXStatus::Busy}, {0x11, UVIXStatus::Error}, {0xFFFFFFE3, UVIXStatus::Busy},
    };
    for (const auto& c : cases) EXPECT_EQ(uvix::decode_status(c.word), c.status) << std::hex << "word 0x" << c.word;
}

TEST(Identity, CapabilityWordGivesModelAndCounts) {
    const struct {
        unsigned int capability, device_serial;
        uvix::UVIXInfo want;
    } cases[] = {
        {0x08080000, 0x1A2B, {"UVIX One", "S", "1A2B", 256, 128, 1024, 128}},
        {0x10020100, 0, {"UVIX Core", "S", "0", 256, 32, 512, 32}},
        {0x20080100, 4096, {"UVIX Core", "S", "1000", 512, 128, 512, 32}},
        {0x20020001, 255, {"UVIX One", "S", "FF", 1024, 32, 1024, 128}},
        {0x00000200, 1, {"UVIX One", "S", "1", 0, 0, 1024, 128}},
        {0xFFFF00FF, 0xFFFFFFFF, {"UVIX One", "S", "FFFFFFFF", 8160, 4080, 1024, 128}},
        {0xFFFF01FF, 0xABCDEF, {"UVIX Core", "S", "ABCDEF", 4080, 4080, 512, 32}},
    };
    for (const auto& c : cases) {
        uvix::UVIXIdentity id;
        id.capability_word = c.capability;
        id.device_serial = c.device_serial;
        EXPECT_EQ(uvix::describe_board(id, "S"), c.want) << std::hex << "capability 0x" << c.capability;
    }
}

TEST(Identity, UnknownRecordKeepsOnlyTheSerial) {
    EXPECT_EQ(uvix::unknown_board("2140000A1B"), (uvix::UVIXInfo{"Unknown", "2140000A1B", "", 0, 0, 0, 0}));
}

TEST(LicenceText, GroupsDecodeAsBaseSixteenConversion) {
    const struct {
        std::string text;
        int byte;
    } cases[] = {
        {"0a", 0x0A},
        {"A0", 0xA0},
        {"ff", 0xFF},
        {"7g", 0x07},
        {"0x", 0x00},
        {" f", 0x0F},
        {"+f", 0x0F},
        {"-1", 0xFF},
        {"-0", 0x00},
        {"\tA", 0x0A},
        {"\rf", 0x0F},
        {"9\n", 0x09},
        {std::string("5\0", 2), 0x05},
    };
    for (const auto& c : cases) {
        const auto record = uvix::decode_license(c.text);
        ASSERT_TRUE(record) << '"' << c.text << '"';
        EXPECT_EQ(*record, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.byte)}) << '"' << c.text << '"';
    }
}

TEST(LicenceText, GroupsWithoutADigitWhereOneIsNeededFail) {
    const std::string cases[] = {"gg",
                                 "zz",
                                 "x1",
                                 "+-",
                                 "-g",
                                 "  ",
                                 " -",
                                 "\n\n",
                                 "\r\n",
                                 "++",
                                 std::string("\0a", 2),
                                 "\xC3\xA9",
                                 "\xFF"
                                 "1"};
    for (const auto& text : cases) EXPECT_FALSE(uvix::decode_license(text)) << '"' << text << '"';
    // One bad group anywhere fails the whole text.
    EXPECT_FALSE(uvix::decode_license(std::string(1054, '0') + "zz"));
}

TEST(LicenceText, PairingAndLength) {
    const std::string digits = [] {
        std::string s;
        for (int i = 0; i < 528; ++i) s += "0123456789abcdef"[i % 16], s += "fedcba9876543210"[i % 16];
        return s;
    }();
    EXPECT_EQ(uvix::decode_license(digits)->size(), 528u);
    EXPECT_EQ(uvix::decode_license(digits + "\n")->size(), 528u) << "a last unpaired byte is ignored";
    EXPECT_FALSE(uvix::decode_license(digits + "\r\n")) << "CR LF is a group of two spaces";
    EXPECT_EQ(*uvix::decode_license("ab\ncd"), (std::vector<std::uint8_t>{0xAB, 0x0C}));
    EXPECT_EQ(uvix::decode_license("")->size(), 0u);
    EXPECT_EQ(uvix::decode_license("a")->size(), 0u);
}

TEST(ReadBackText, TwoLowerCaseDigitsPerByte) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0F, 0xA0, 0xFF, 0x5C};
    EXPECT_EQ(uvix::format_record(bytes), "000fa0ff5c");
    EXPECT_EQ(uvix::format_record(std::vector<std::uint8_t>(528, 0xAB)).size(), 1056u);
}

TEST(Verification, ComparesThePrefixIgnoringCase) {
    const std::string readback = std::string(1054, '0') + "af";
    const struct {
        std::string license;
        bool ok;
    } cases[] = {
        {readback, true},
        {readback + "\n", true},
        {std::string(1054, '0') + "AF", true},
        {std::string(1054, '0') + "AF" + "trailing text", true},
        {std::string(1054, '0') + "ae", false},
        {readback.substr(0, 1055), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(uvix::verify_license(c.license, readback), c.ok) << c.license.size();
}

TEST(ConfigFile, JoinsTheResourcePath) {
    EXPECT_EQ(uvix::config_file_path("/opt/res"), "/opt/res/zr7310a75.bit");
    EXPECT_EQ(uvix::config_file_path("/opt/res/"), "/opt/res/zr7310a75.bit");
    EXPECT_EQ(uvix::config_file_path(""), "zr7310a75.bit");
}

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"2140000A1B", "2140000A1B"},
        {"ab\xC3\xA9", "ab\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(uvix::valid_utf8(c.in), c.out);
}
