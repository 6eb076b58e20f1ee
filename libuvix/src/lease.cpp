#include <uvix/lease.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include <uvix/board_users.h>
#include <uvix/error.h>

namespace uvix {

namespace {
std::mutex lease_mutex;
std::condition_variable lease_released;
std::set<std::string, std::less<>> leased;

using Clock = std::chrono::steady_clock;

// How often a lease looks again at a lock file that another process holds.
constexpr auto retry_period = std::chrono::milliseconds(20);

[[noreturn]] void in_use(std::string_view serial, const std::string& holder, std::chrono::milliseconds waited) {
    throw DeviceError(fmt::format("The board is in use by {}.", holder),
                      fmt::format("lease: board {} still held by {} after {} ms", serial, holder, waited.count()));
}

// Opens the lock file for reading, creating it when it is missing. Not through a link,
// and without blocking on a FIFO planted under its name; anything but a regular file is
// refused (-1, errno set). An existing file is opened without O_CREAT, which a sticky
// folder refuses for another user's file.
int open_lock_file(const std::filesystem::path& path) {
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST) continue;  // another process made it first
        }
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::filesystem::path lease_file(const std::filesystem::path& folder, std::string_view serial) {
    const bool plain =
        !serial.empty() && std::all_of(serial.begin(), serial.end(), [](char c) { return g_ascii_isalnum(c); });
    std::string name = "velkor-uvix-";
    if (plain) {
        name += serial;
    } else {
        name += 'x';
        for (unsigned char c : serial) name += fmt::format("{:02x}", c);
    }
    return folder / (name + ".lock");
}

std::string lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "another program";
    // Lines such as "3: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF".
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter's line
        if (!(fields >> mode >> access >> pid >> where)) continue;
        if (kind == "FLOCK" && access == "WRITE" && where == file && pid > 0) return program_of(pid);
    }
    return "another program";
}

BoardLease::BoardLease(std::string serial, const Place& place) : serial_(std::move(serial)) {
    const auto deadline = Clock::now() + place.wait;
    {
        std::unique_lock lock(lease_mutex);
        if (!lease_released.wait_until(lock, deadline, [&] { return !leased.contains(serial_); }))
            in_use(serial_, program_of(::getpid()), place.wait);
        leased.insert(serial_);
        held_ = true;
    }
    const auto path = lease_file(place.folder, serial_);
    fd_ = open_lock_file(path);
    if (fd_ < 0) {
        g_info("lease: board %s is kept from other processes only by their own care: %s: %s", serial_.c_str(),
               path.c_str(), std::strerror(errno));
        return;
    }
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            g_info("lease: board %s is kept from other processes only by their own care: %s: %s", serial_.c_str(),
                   path.c_str(), std::strerror(errno));
            ::close(std::exchange(fd_, -1));
            return;
        }
        if (Clock::now() >= deadline) {
            std::string holder = lock_holder(fd_);
            release();
            in_use(serial_, holder, place.wait);
        }
        std::this_thread::sleep_for(retry_period);
    }
}

BoardLease::~BoardLease() { release(); }

BoardLease::BoardLease(BoardLease&& other) noexcept
    : serial_(std::move(other.serial_)), held_(std::exchange(other.held_, false)), fd_(std::exchange(other.fd_, -1)) {}

BoardLease& BoardLease::operator=(BoardLease&& other) noexcept {
    if (this != &other) {
        release();
        serial_ = std::move(other.serial_);
        held_ = std::exchange(other.held_, false);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void BoardLease::release() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));  // closing gives the flock back
    if (!std::exchange(held_, false)) return;
    {
        std::lock_guard lock(lease_mutex);
        leased.erase(serial_);
    }
    lease_released.notify_all();
}

}  // namespace uvix
