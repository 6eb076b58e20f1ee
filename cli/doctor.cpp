#include "doctor.h"
#include "udev_rule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <frontpanel/library.h>
#include <uvix/operations.h>
#include <uvix/private_folder.h>
#include <velkor/resource_dir.h>
#include <velkor/xdg.h>

#include "terminal_text.h"

namespace uvix_cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* rule_name = "70-velkor-license-updater.rules";
constexpr const char* vendor_id = "151f";

// Where udev reads rules from, the administrator's folders first.
constexpr std::array rule_folders = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};

const std::string rule_fix = fmt::format(
    "install the package (sudo apt install uvix-license), or from the source tree: sudo cp "
    "packaging/{0} /etc/udev/rules.d/; then: sudo udevadm trigger --action=change --subsystem-match=usb "
    "--attr-match=idVendor={1}",
    rule_name, vendor_id);

Check passed(std::string name, std::string detail) { return {std::move(name), true, std::move(detail), {}}; }
Check problem(std::string name, std::string detail, std::string fix) {
    return {std::move(name), false, std::move(detail), std::move(fix)};
}

// The library as the programs load it (frontpanel/library.h): beside them in ../lib,
// else through the system's library path, with every call the device layer makes.
Check frontpanel_library() {
    const std::string name = "FrontPanel library";
    const auto& library = frontpanel::library();
    if (library.loaded)
        return passed(name, fmt::format("{} loads and exports all {} calls", library.path, frontpanel::call_count));
    if (!library.missing.empty())
        return problem(name,
                       fmt::format("{} loads but does not export {}", library.path, fmt::join(library.missing, ", ")),
                       "install the FrontPanel library that the board vendor ships for these boards");
    std::string searched;
    for (const auto& place : library.searched) searched += (searched.empty() ? "" : ", then ") + place;
    return problem(name, fmt::format("{} Looked in {}.", library.message, searched),
                   fmt::format("copy the board vendor's {0} to /usr/lib/ (sudo cp {0} /usr/lib/); for simulated "
                               "boards install velkor-license-updater-sim",
                               frontpanel::library_name));
}

std::optional<std::string> resources_folder(const std::optional<std::string>& given) {
    if (given) return *given;
    if (auto dir = velkor::current_resource_directory()) return velkor::join_path(*dir, "resources");
    return std::nullopt;
}

Check fpga_file(const std::optional<std::string>& resources) {
    const std::string name = "FPGA file";
    const auto folder = resources_folder(resources);
    if (!folder) return problem(name, "the resources folder cannot be found", "name it with --resources DIR");
    const auto file = uvix::config_file_path(*folder);
    const auto fix = fmt::format("copy the board vendor's zr7310a75.bit there (sudo cp zr7310a75.bit {}/)", *folder);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return problem(name, fmt::format("{} is missing", file), fix);
        return problem(name, fmt::format("{} cannot be read: {}", file, std::strerror(error)),
                       error == EACCES ? fmt::format("make it readable: sudo chmod a+r {}", file) : fix);
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char byte;
    const bool readable = regular && ::read(fd, &byte, 1) == 1;
    ::close(fd);
    if (!regular) return problem(name, fmt::format("{} is not a file", file), fix);
    if (!readable) return problem(name, fmt::format("{} is empty or cannot be read", file), fix);
    return passed(name, fmt::format("{} ({} bytes)", file, st.st_size));
}

Check state_folder_check(const fs::path& folder) {
    const std::string name = "State folder";
    const auto fix = fmt::format(
        "make it yours (sudo chown -R \"$USER\" {}), or set XDG_STATE_HOME to a folder you "
        "may write",
        folder.string());
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return problem(name, fmt::format("{} cannot be written: {}", folder.string(), std::strerror(errno)), fix);
        // Its backups are written into boards: nobody else may change it or its backups/.
        for (const auto& dir : {folder, folder / "backups"}) {
            if (dir != folder && !fs::exists(dir, ec)) continue;
            if (const auto why = uvix::private_folder_problem(dir))
                return problem(name, fmt::format("{}: {}", dir.string(), *why),
                               fmt::format("make it yours alone (sudo chown -R \"$USER\" {0}; chmod -R go-w {0}) "
                                           "once you know that the backups in it are your own",
                                           folder.string()));
        }
        return passed(name, fmt::format("{} can be written", folder.string()));
    }
    if (fs::exists(folder, ec)) return problem(name, fmt::format("{} is not a folder", folder.string()), fix);
    // Made at the first backup: its nearest existing parent must let it be made.
    fs::path parent = folder.parent_path();
    while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path()) parent = parent.parent_path();
    if (!fs::is_directory(parent, ec) || ::access(parent.c_str(), W_OK | X_OK) != 0)
        return problem(name, fmt::format("{} cannot be made: {} cannot be written", folder.string(), parent.string()),
                       fix);
    return passed(name, fmt::format("{} (made at the first backup)", folder.string()));
}

Check downloads_folder() {
    const std::string name = "Downloads folder";
    const auto dir = velkor::download_dir();
    if (!dir)
        return problem(name, "no Downloads folder is configured",
                       "run xdg-user-dirs-update, or set XDG_DOWNLOAD_DIR in ~/.config/user-dirs.dirs");
    std::error_code ec;
    if (!fs::is_directory(*dir, ec))
        return problem(name, fmt::format("{} does not exist", *dir), fmt::format("mkdir -p {}", *dir));
    return passed(name, *dir);
}

std::optional<std::string> installed_rule() {
    for (const char* folder : rule_folders) {
        const auto path = fs::path(folder) / rule_name;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path.string();
    }
    return std::nullopt;
}

Check udev_rule(const std::optional<std::string>& rule) {
    const std::string name = "udev rule";
    if (rule) return passed(name, *rule);
    // An AppImage cannot install the rule; it carries it and installs it on demand.
    const char* appimage = std::getenv("APPIMAGE");
    return problem(name, fmt::format("{} is in none of {}", rule_name, fmt::join(rule_folders, ", ")),
                   appimage && *appimage ? install_udev_rule_command() : rule_fix);
}

// loginctl's answer for the session, "Key=value" lines; nothing when it cannot answer.
Session login_session() {
    Session session;
    const char* id = std::getenv("XDG_SESSION_ID");
    session.id = id && *id ? id : "";
    const bool plain = !session.id.empty() && std::all_of(session.id.begin(), session.id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!plain) return session;
    const char* argv[] = {"loginctl", "show-session", session.id.c_str(), "-p", "Remote", "-p", "Active", "-p",
                          "Seat",     nullptr};
    g_autofree gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
                      &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr) || !out)
        return session;
    session.known = true;
    std::string_view text(out);
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line == "Remote=yes") session.remote = true;
        if (line == "Active=yes") session.active = true;
        if (line.starts_with("Seat=")) session.seat = std::string(line.substr(5));
    }
    return session;
}

std::vector<Check> usb_devices(bool rule_installed, const uvix::UsbPlaces& usb) {
    const auto found = uvix::usb_boards(usb);
    if (found.empty()) return {passed("USB devices", fmt::format("none of vendor {} attached", vendor_id))};
    const auto session = login_session();
    std::vector<Check> checks;
    for (const auto& f : found) {
        const auto node = fmt::format("/dev/{}", f.node);
        const bool may_open = ::access(node.c_str(), R_OK | W_OK) == 0;
        auto check = usb_access(fmt::format("USB device {}:{} at {}", vendor_id, f.product, f.name), may_open,
                                rule_installed, session);
        check.detail = fmt::format("{}: {}", node, check.detail);
        // A board that another program holds open is not opened: say which program.
        if (const auto user = uvix::node_user(f.node, usb)) {
            const auto fix = fmt::format("end {} or let it finish with the board, then try again", user->text());
            check.detail += fmt::format("; in use by {}, so the board is not opened", user->text());
            check.fix = check.ok ? fix : fmt::format("{}; {}", check.fix, fix);
            check.ok = false;
        }
        checks.push_back(std::move(check));
    }
    return checks;
}

// Whether a connection to the socket can be made.
bool connects(const std::string& path, bool abstract = false) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

Check display() {
    const std::string name = "Display";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    std::vector<std::string> problems;
    if (wayland && *wayland) {
        std::string socket = wayland;
        if (socket.front() != '/') {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            socket = velkor::join_path(runtime ? runtime : "", wayland);
        }
        if (connects(socket)) return passed(name, fmt::format("Wayland ({})", socket));
        problems.push_back(fmt::format("the Wayland display {} does not answer", socket));
    }
    if (x11 && *x11) {
        std::string_view text(x11);
        const auto colon = text.rfind(':');
        const auto host = colon == std::string_view::npos ? text : text.substr(0, colon);
        if (colon != std::string_view::npos && (host.empty() || host == "unix")) {
            auto number = text.substr(colon + 1);
            number = number.substr(0, number.find('.'));
            const auto socket = fmt::format("/tmp/.X11-unix/X{}", number);
            if (connects(socket) || connects(socket, true)) return passed(name, fmt::format("X11 ({})", x11));
            problems.push_back(fmt::format("the X11 display {} does not answer", x11));
        } else {
            return passed(name, fmt::format("X11 ({}, over the network: not tried)", x11));
        }
    }
    if (problems.empty()) problems.emplace_back("neither WAYLAND_DISPLAY nor DISPLAY is set");
    return problem(name, fmt::format("{}", fmt::join(problems, "; ")),
                   "start the application from a desktop session (over ssh: ssh -X, or xvfb-run for tests)");
}

}  // namespace

Check usb_access(std::string name, bool may_open, bool rule_installed, const Session& session) {
    if (may_open) return passed(std::move(name), "this user may open it");
    std::vector<std::string> why, fixes;
    if (!rule_installed) {
        why.emplace_back("the udev rule is not installed");
        fixes.push_back(rule_fix);
    }
    const auto which = session.id.empty() ? std::string("this process") : fmt::format("session {}", session.id);
    std::string seat_problem;
    if (!session.known)
        seat_problem = session.id.empty() ? "this process is in no login session (XDG_SESSION_ID is not set)"
                                          : fmt::format("logind does not answer for session {}", session.id);
    else if (session.remote)
        seat_problem = fmt::format("{} is remote", which);
    else if (session.seat.empty())
        seat_problem = fmt::format("{} has no seat", which);
    else if (!session.active)
        seat_problem = fmt::format("{} is not the active one on {}", which, session.seat);
    if (!seat_problem.empty()) {
        why.push_back(
            fmt::format("no uaccess: {}, and uaccess opens the boards only to the active session at the "
                        "computer's seat",
                        seat_problem));
        fixes.emplace_back("run it in the desktop session at the computer itself (not over ssh or a remote desktop)");
    }
    if (why.empty()) {
        why.emplace_back("the udev rule has not reached this device yet");
        fixes.push_back(fmt::format(
            "sudo udevadm trigger --action=change --subsystem-match=usb --attr-match=idVendor={}, or plug it in again",
            vendor_id));
    }
    return problem(std::move(name), fmt::format("this user may not open it: {}", fmt::join(why, "; ")),
                   fmt::format("{}", fmt::join(fixes, "; ")));
}

std::vector<Check> doctor_checks(const std::optional<std::string>& resources, const fs::path& state_folder,
                                 const uvix::UsbPlaces& usb) {
    const auto rule = installed_rule();
    std::vector<Check> checks = {frontpanel_library(), fpga_file(resources), state_folder_check(state_folder),
                                 downloads_folder(), udev_rule(rule)};
    for (auto& c : usb_devices(rule.has_value(), usb)) checks.push_back(std::move(c));
    checks.push_back(display());
    return checks;
}

nlohmann::json checks_json(const std::vector<Check>& checks) {
    const bool all_ok = std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
    auto list = nlohmann::json::array();
    for (const auto& c : checks) {
        nlohmann::json j = {{"check", c.name}, {"ok", c.ok}, {"detail", c.detail}};
        if (!c.ok) j["fix"] = c.fix;
        list.push_back(std::move(j));
    }
    return {{"ok", all_ok}, {"checks", std::move(list)}};
}

bool doctor(const std::optional<std::string>& resources, const fs::path& state_folder, bool json,
            const uvix::UsbPlaces& usb) {
    const auto checks = doctor_checks(resources, state_folder, usb);
    const bool all_ok = std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
    if (json) {
        std::cout << checks_json(checks).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return all_ok;
    }
    for (const auto& c : checks) {
        if (c.ok)
            std::cout << fmt::format("OK    {}: {}\n", escaped(c.name), escaped(c.detail));
        else
            std::cout << fmt::format("FAIL  {}: {}. Fix: {}\n", escaped(c.name), escaped(c.detail), escaped(c.fix));
    }
    return all_ok;
}

}  // namespace uvix_cli
