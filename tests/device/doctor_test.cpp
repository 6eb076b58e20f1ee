// Why uvix-license doctor says a board's device node cannot be opened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"

using uvix_cli::Session;
using uvix_cli::usb_access;

TEST(DoctorUsbAccess, NamesEveryCauseAndItsFix) {
    const Session none{};
    const Session local{.known = true, .id = "3", .remote = false, .active = true, .seat = "seat0"};
    const Session remote{.known = true, .id = "7", .remote = true, .active = true, .seat = ""};
    const Session inactive{.known = true, .id = "4", .remote = false, .active = false, .seat = "seat0"};
    const Session unanswered{.known = false, .id = "9", .remote = false, .active = false, .seat = ""};
    struct Case {
        bool may_open, rule;
        Session session;
        std::vector<std::string> causes;  // each in the detail, in this order
        std::vector<std::string> fixes;   // each in the fix
    };
    const std::vector<Case> cases = {
        {true, false, none, {"this user may open it"}, {}},
        {false, false, local, {"the udev rule is not installed"}, {"sudo apt install uvix-license"}},
        {false, true, remote, {"no uaccess: session 7 is remote"}, {"not over ssh"}},
        {false,
         false,
         remote,
         {"the udev rule is not installed", "no uaccess: session 7 is remote"},
         {"udevadm trigger", "desktop session at the computer"}},
        {false, true, inactive, {"no uaccess: session 4 is not the active one on seat0"}, {"desktop session"}},
        {false, true, none, {"no uaccess: this process is in no login session (XDG_SESSION_ID is not set)"}, {}},
        {false, true, unanswered, {"logind does not answer for session 9"}, {}},
        {false, true, local, {"the udev rule has not reached this device yet"}, {"or plug it in again"}},
    };
    for (const auto& c : cases) {
        const auto check = usb_access("board", c.may_open, c.rule, c.session);
        SCOPED_TRACE(check.detail);
        EXPECT_EQ(check.ok, c.may_open);
        EXPECT_EQ(check.fix.empty(), c.may_open);
        std::size_t at = 0;
        for (const auto& cause : c.causes) {
            const auto found = check.detail.find(cause, at);
            ASSERT_NE(found, std::string::npos) << cause;
            at = found + cause.size();
        }
        for (const auto& fix : c.fixes) EXPECT_NE(check.fix.find(fix), std::string::npos) << fix;
        if (c.rule) {
            EXPECT_EQ(check.detail.find("rule is not installed"), std::string::npos);
        }
    }
}
