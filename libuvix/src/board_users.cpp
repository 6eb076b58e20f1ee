#include <uvix/board_users.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include <uvix/error.h>
#include <uvix/in_use.h>

namespace uvix {

namespace {

// Bounds of the work: sysfs entries looked at, processes looked at, open files read.
constexpr std::size_t max_usb_entries = 4096;
constexpr std::size_t max_processes = 65536;
constexpr std::size_t max_open_files = 262144;
// A sysfs attribute or a comm is one short line.
constexpr std::size_t max_line = 256;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A folder to list, opened without following a link in its last component when asked.
Fd open_folder(int at, const char* path, bool follow) {
    return Fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// The folder's entries, from its own descriptor (the caller's stays open).
Dir list_folder(const Fd& folder) {
    const int copy = ::dup(folder.get());
    if (copy < 0) return nullptr;
    DIR* d = ::fdopendir(copy);
    if (!d) ::close(copy);
    return Dir(d);
}

// The first line of a small regular file at `path` (relative to `at`), without its line
// end; none when it cannot be read. Not through a link in the last component, never
// waiting on what is not a regular file.
std::optional<std::string> first_line(int at, const std::string& path) {
    Fd fd(::openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::array<char, max_line> buffer{};
    ssize_t n;
    do n = ::read(fd.get(), buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    std::string line(buffer.data(), static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::optional<long> number(std::string_view text) {
    long value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// The device node inside the dev folder: bus/usb/BBB/DDD from busnum and devnum, else the
// DEVNAME of its uevent, when that stays inside the dev folder.
std::optional<std::string> device_node(int devices, const std::string& name) {
    const auto bus = first_line(devices, name + "/busnum"), dev = first_line(devices, name + "/devnum");
    const auto b = bus ? number(*bus) : std::nullopt, d = dev ? number(*dev) : std::nullopt;
    if (b && d && *b < 1000 && *d < 1000) return fmt::format("bus/usb/{:03}/{:03}", *b, *d);
    Fd uevent(::openat(devices, (name + "/uevent").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (uevent.get() < 0) return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(uevent.get(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("DEVNAME=")) continue;
        const auto node = line.substr(8);
        const bool plain = !node.empty() && node.front() != '/' && node.find("..") == std::string_view::npos &&
                           std::all_of(node.begin(), node.end(), [](char c) {
                               return g_ascii_isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.';
                           });
        if (plain) return std::string(node);
    }
    return std::nullopt;
}

// The process's name (its comm), "a program" when it cannot be read.
std::string name_of(long pid, int proc) {
    auto name = proc < 0 ? std::nullopt : first_line(proc, fmt::format("{}/comm", pid));
    return name && !name->empty() ? *name : "a program";
}

}  // namespace

std::string NodeUser::text() const { return fmt::format("{} (process {})", program, pid); }

std::string program_of(long pid, const std::filesystem::path& proc) {
    const Fd folder(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return NodeUser{.pid = pid, .program = name_of(pid, folder.get())}.text();
}

std::vector<UsbBoard> usb_boards(const UsbPlaces& places) {
    std::vector<UsbBoard> boards;
    const auto folder = places.sysfs / "bus/usb/devices";
    Fd devices(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (devices.get() < 0) return boards;
    const auto entries = list_folder(devices);
    if (!entries) return boards;
    std::size_t seen = 0;
    while (const dirent* e = ::readdir(entries.get())) {
        if (++seen > max_usb_entries) break;
        const std::string name = e->d_name;
        // Interfaces ("1-2:1.0") and the folder's own entries are no devices.
        if (name.starts_with('.') || name.find(':') != std::string::npos) continue;
        if (first_line(devices.get(), name + "/idVendor") != usb_vendor_id) continue;
        auto node = device_node(devices.get(), name);
        if (!node) continue;
        boards.push_back({.name = name,
                          .node = std::move(*node),
                          .product = first_line(devices.get(), name + "/idProduct").value_or(""),
                          .serial = first_line(devices.get(), name + "/serial").value_or("")});
    }
    std::sort(boards.begin(), boards.end(), [](const UsbBoard& a, const UsbBoard& b) { return a.node < b.node; });
    return boards;
}

std::optional<NodeUser> node_user(std::string_view node, const UsbPlaces& places, long self) {
    if (self <= 0) self = ::getpid();
    std::vector<std::string> names;  // the node as an open-file link names it
    for (const auto& dev : places.dev) names.push_back((dev / node).string());
    Fd proc(::open(places.proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    const auto processes = list_folder(proc);
    if (!processes) return std::nullopt;
    std::size_t looked = 0, read = 0;
    std::array<char, 4096> target{};
    while (const dirent* p = ::readdir(processes.get())) {
        const auto pid = number(p->d_name);
        if (!pid || *pid == self) continue;
        if (++looked > max_processes) break;
        // Another user's process, or one that ended meanwhile: not visible.
        Fd fds = open_folder(proc.get(), fmt::format("{}/fd", p->d_name).c_str(), false);
        if (fds.get() < 0) continue;
        const auto files = list_folder(fds);
        if (!files) continue;
        while (const dirent* f = ::readdir(files.get())) {
            if (f->d_name[0] == '.') continue;
            if (++read > max_open_files) {
                g_info("usb: stopped looking for the users of /dev/%.*s after %zu open files",
                       static_cast<int>(node.size()), node.data(), max_open_files);
                return std::nullopt;
            }
            const ssize_t n = ::readlinkat(fds.get(), f->d_name, target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
            const std::string_view link(target.data(), static_cast<std::size_t>(n));
            if (std::find(names.begin(), names.end(), link) != names.end())
                return NodeUser{.pid = *pid, .program = name_of(*pid, proc.get())};
        }
    }
    return std::nullopt;
}

namespace {

// The board's USB device whose node another process holds open, and that process.
std::optional<std::pair<UsbBoard, NodeUser>> held_board(std::string_view fpga_serial, const UsbPlaces& places) {
    if (fpga_serial.empty()) return std::nullopt;
    for (auto& board : usb_boards(places))
        if (board.serial == fpga_serial)
            if (auto user = node_user(board.node, places)) return std::pair(std::move(board), std::move(*user));
    return std::nullopt;
}

}  // namespace

std::optional<NodeUser> board_user(std::string_view fpga_serial, const UsbPlaces& places) {
    auto held = held_board(fpga_serial, places);
    if (!held) return std::nullopt;
    return std::move(held->second);
}

void refuse_board_in_use(std::string_view fpga_serial, const UsbPlaces& places) {
    const auto held = held_board(fpga_serial, places);
    if (!held) return;
    const auto user = held->second.text();
    throw DeviceError(
        fmt::format("The board is in use by {}.", user),
        fmt::format("usb: board {} ({}/{}) is held open by {}", fpga_serial,
                    places.dev.empty() ? std::string("/dev") : places.dev.front().string(), held->first.node, user));
}

}  // namespace uvix
