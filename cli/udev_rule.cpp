#include "udev_rule.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

namespace uvix_cli {

namespace fs = std::filesystem;

std::string install_udev_rule_command() {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && *appimage) return fmt::format("sudo \"{}\" uvix-license install-udev-rule", appimage);
    return "sudo uvix-license install-udev-rule";
}

namespace {

// Runs udevadm with the arguments; false with the reason when it cannot or fails.
bool udevadm(std::initializer_list<const char*> args, std::string& why) {
    std::vector<const char*> argv = {"udevadm"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    g_autofree gchar* errors = nullptr;
    g_autoptr(GError) error = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      nullptr, &errors, &status, &error)) {
        why = error->message;
        return false;
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
        why = g_strstrip(errors);
        if (why.empty()) why = fmt::format("udevadm {} failed", *args.begin());
        return false;
    }
    return true;
}

}  // namespace

int install_udev_rule(const UdevRuleInstall& job, std::ostream& out, std::ostream& err) {
    if (!job.root) {
        err << fmt::format("uvix-license install-udev-rule: needs root; run: {}\n", job.command);
        return 1;
    }
    std::error_code ec;
    if (!fs::is_regular_file(job.source, ec)) {
        err << fmt::format(
            "uvix-license install-udev-rule: this copy carries no udev rule ({} is missing); an installed package "
            "puts its rule in place itself\n",
            job.source.string());
        return 1;
    }
    const fs::path target = job.rules_dir / udev_rule_name;
    const fs::path part = job.rules_dir / (std::string(".") + udev_rule_name + ".part");
    fs::create_directories(job.rules_dir, ec);
    fs::remove(part, ec);
    fs::copy_file(job.source, part, ec);
    if (!ec) fs::permissions(part, fs::perms(0644), ec);
    if (!ec) fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part);
        err << fmt::format("uvix-license install-udev-rule: cannot write {}: {}\n", target.string(), ec.message());
        return 1;
    }
    out << fmt::format("Installed {}\n", target.string());
    std::string why;
    if (!udevadm({"control", "--reload"}, why) ||
        !udevadm({"trigger", "--action=change", "--subsystem-match=usb", "--attr-match=idVendor=151f"}, why)) {
        err << fmt::format(
            "uvix-license install-udev-rule: udev did not take the rule at once ({}); plug the "
            "boards in again\n",
            why);
        return 0;
    }
    out << "udev applied it to the boards attached (USB vendor 151f)\n";
    return 0;
}

}  // namespace uvix_cli
