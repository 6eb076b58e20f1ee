#include "shell/call.h"

#include <gtest/gtest.h>

#include <glib.h>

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

TEST(ParseCall, AMessageLongerThanTheCapIsRefusedUnread) {
    const auto message = [](std::size_t length) {
        const std::string head = R"({"call":"host.message","args":{"message":")", tail = R"("}})";
        return head + std::string(length - head.size() - tail.size(), 'x') + tail;
    };
    EXPECT_TRUE(
        std::holds_alternative<CallMessage>(velkor::shell::parse_call(message(velkor::shell::max_call_length))));
    const auto refused = velkor::shell::parse_call(message(velkor::shell::max_call_length + 1));
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), "invalid call: the message is longer than 8 MiB");
}

TEST(BoxText, CutAtACharacterWithAnEllipsis) {
    using velkor::shell::box_text;
    using velkor::shell::max_box_text;
    const std::string ellipsis = "\u2026";
    const std::string fits(max_box_text, 'a');
    EXPECT_EQ(box_text(""), "");
    EXPECT_EQ(box_text(fits), fits);
    EXPECT_EQ(box_text(fits + "b"), std::string(max_box_text - 3, 'a') + ellipsis);
    // A two-byte character across the cut goes whole: the text stays valid UTF-8.
    const std::string straddling = std::string(max_box_text - 4, 'a') + "\u00e9" + std::string(10, 'b');
    const std::string cut = box_text(straddling);
    EXPECT_EQ(cut, std::string(max_box_text - 4, 'a') + ellipsis);
    EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr));
    const std::string long_text(10u << 20, 'z');
    EXPECT_EQ(box_text(long_text).size(), max_box_text);
}
