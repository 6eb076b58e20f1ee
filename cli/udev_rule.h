// uvix-license install-udev-rule: for a copy that no package installed (the AppImage),
// the udev rule the tool carries put where udev reads the administrator's rules, and
// udev told to apply it to the boards already attached.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace uvix_cli {

constexpr const char* udev_rule_name = "70-velkor-license-updater.rules";

struct UdevRuleInstall {
    std::filesystem::path source;     // the rule the tool carries
    std::filesystem::path rules_dir;  // /etc/udev/rules.d
    bool root = false;                // the process runs as root
    std::string command;              // how the user runs this command, for the refusal
};

// How this copy of uvix-license is run with sudo: through the AppImage's file when it
// runs from one, else by its name.
std::string install_udev_rule_command();

// Refuses (status 1) without root, naming how to run it; copies the rule (mode 0644,
// replaced whole) and runs udevadm control --reload and udevadm trigger for the
// vendor's USB devices. Answers the exit status; a udev that does not answer is said
// on `err` but does not fail the command, the rule being in place.
int install_udev_rule(const UdevRuleInstall& job, std::ostream& out, std::ostream& err);

}  // namespace uvix_cli
