#include "shell/call.h"

#include <gtest/gtest.h>

using velkor::shell::CallMessage;

TEST(ParseCall, NameAndArguments) {
    const struct {
        const char* json;
        const char* name;
        const char* args;
    } accepted[] = {
        {R"({"call":"device_list"})", "device_list", "{}"},
        {R"({"call":"read_license","args":{"fpga_serial":"A1"}})", "read_license", R"({"fpga_serial":"A1"})"},
        {R"({"call":"","args":{},"extra":1})", "", "{}"},
        {R"({"call":"Device_List "})", "Device_List ", "{}"},  // names are not normalised here
    };
    for (const auto& c : accepted) {
        auto parsed = velkor::shell::parse_call(c.json);
        ASSERT_TRUE(std::holds_alternative<CallMessage>(parsed)) << c.json;
        EXPECT_EQ(std::get<CallMessage>(parsed).name, c.name);
        EXPECT_EQ(std::get<CallMessage>(parsed).args, nlohmann::json::parse(c.args));
    }
}

TEST(ParseCall, MalformedMessagesAreRejectedWithAText) {
    const std::string huge = R"({"call":")" + std::string(1 << 20, 'x');  // unterminated
    const char* rejected[] = {
        "",
        "null",
        "42",
        R"("device_list")",
        "[1,2]",
        "{}",
        R"({"call":7})",
        R"({"call":null})",
        R"({"call":"device_list","args":[]})",
        R"({"call":"x","args":"a"})",
        R"({"call":"x","args":null})",
        R"({"call":"x")",
        "{\"call\":\"x\"}trailing",
        huge.c_str(),
    };
    for (const char* json : rejected) {
        auto parsed = velkor::shell::parse_call(json);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << json;
        EXPECT_TRUE(std::get<std::string>(parsed).starts_with("invalid call: "));
    }
}

TEST(PageAddress, OnlyThePageOrigin) {
    const std::string origin = "velkor://localhost";
    const struct {
        const char* uri;
        bool page;
    } cases[] = {
        {"velkor://localhost", true},    {"velkor://localhost/", true},       {"velkor://localhost/x?y#z", true},
        {"velkor://localhost?q", true},  {"velkor://localhost.evil/", false}, {"velkor://localhost:81/", false},
        {"velkor://localhostx/", false}, {"velkor://other/", false},          {"http://localhost/", false},
        {"about:blank", false},          {"data:text/html,<p>", false},       {"", false},
        {"VELKOR://localhost/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(velkor::shell::is_page_address(c.uri, origin), c.page) << c.uri;
}

TEST(ExternalLinks, SchemeThenWordCharacterThenMore) {
    const struct {
        const char* uri;
        bool external;
    } cases[] = {
        {"https://example.com", true},
        {"http://ab", true},
        {"mailto:a@b.c", true},
        {"tel:+123", false},
        {"tel:12", true},
        {"https://a", false},
        {"https://", false},
        {"https://-x.com", false},
        {"http:/x.com", false},
        {"ftp://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"velkor://localhost/", false},
        {"https://_x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(velkor::shell::opens_externally(c.uri), c.external) << c.uri;
}
