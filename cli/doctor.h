// uvix-license doctor: what the tool and the application need on this computer, one
// check a line, each OK or what is wrong and how to mend it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <uvix/board_users.h>

namespace uvix_cli {

struct Check {
    std::string name;  // what was looked at
    bool ok = false;
    std::string detail;  // what was found, or the problem
    std::string fix;     // the command or step that mends it; empty when ok
};

// The login session this process runs in, as logind tells it.
struct Session {
    bool known = false;  // there is a session and logind answered for it
    std::string id;
    bool remote = false, active = false;
    std::string seat;
};

// Why a board's device node cannot be opened, and how to mend it: the udev rule gives
// the node to the session at the computer's seat (uaccess), so it needs both the rule
// and such a session.
Check usb_access(std::string name, bool may_open, bool rule_installed, const Session& session);

// Every check, in the order they are printed. `resources` is --resources, if given;
// `state_folder` the one uvix-license worked out at start-up; `usb` where the boards' USB
// devices and the processes that hold them open are looked up.
std::vector<Check> doctor_checks(const std::optional<std::string>& resources, const std::filesystem::path& state_folder,
                                 const uvix::UsbPlaces& usb = {});

// The checks as one JSON object: {"ok": all of them, "checks": [{check, ok, detail, fix?}]}.
nlohmann::json checks_json(const std::vector<Check>& checks);

// Prints the checks (one line each, or one JSON object with --json) on standard output;
// true when every check is OK.
bool doctor(const std::optional<std::string>& resources, const std::filesystem::path& state_folder, bool json,
            const uvix::UsbPlaces& usb = {});

}  // namespace uvix_cli
