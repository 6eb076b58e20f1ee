#include "files.h"

#include "config.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fpsim {
namespace {

std::system_error system_error(const std::string& path) {
    return std::system_error(errno, std::generic_category(), path);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// flock rather than fcntl locks: flock also excludes other threads of this process,
// each of which opens the lock file for itself.
class FileLock {
public:
    FileLock(const std::string& path, int operation) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw system_error(path);
        while (::flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                auto error = system_error(path);
                ::close(fd_);
                throw error;
            }
        }
    }
    ~FileLock() { ::close(fd_); }  // closing releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The saved object, or nothing when the file does not exist yet.
std::optional<nlohmann::json> read_state(const std::string& path) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
    auto state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object()) throw std::runtime_error(path + ": not a JSON object of serials");
    return state;
}

}  // namespace

std::string read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw system_error(path);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = system_error(path);
            ::close(fd);
            throw error;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> read_head(const char* path, std::size_t limit) {
    if (!path) return std::nullopt;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string head(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, head.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {  // a directory opens but does not read
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return head;
}

TraceFile::TraceFile(const std::string& path) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) std::fprintf(stderr, "frontpanel-sim: cannot open trace %s: %s\n", path.c_str(), std::strerror(errno));
}

TraceFile::~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
}

void TraceFile::write_line(std::string line) const {
    if (fd_ < 0) return;
    line += '\n';
    write_all(fd_, line);
}

int StateFile::claim(const std::string& serial) const {
    const std::string path = path_ + ".claim-" + to_hex(std::vector<std::uint8_t>(serial.begin(), serial.end()));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "frontpanel-sim: board %s opens unclaimed: %s: %s\n", serial.c_str(), path.c_str(),
                     std::strerror(errno));
        return claim_unavailable;
    }
    int result;
    do result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return claim_held;
        std::fprintf(stderr, "frontpanel-sim: board %s opens unclaimed: %s: %s\n", serial.c_str(), path.c_str(),
                     std::strerror(error));
        return claim_unavailable;
    }
    return fd;
}

std::optional<std::vector<std::uint8_t>> StateFile::load(const std::string& serial) const {
    try {
        FileLock lock(path_ + ".lock", LOCK_SH);
        auto state = read_state(path_);
        if (!state) return std::nullopt;
        auto entry = state->find(serial);
        if (entry == state->end()) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> area;
        if (entry->is_string()) area = from_hex(entry->get_ref<const std::string&>());
        if (!area || area->size() != uvix::registers::config_area_size)
            throw std::runtime_error(path_ + ": the entry of " + serial + " is not " +
                                     std::to_string(2 * uvix::registers::config_area_size) + " hex digits");
        return area;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frontpanel-sim: state not read, using the board's own area: %s\n", e.what());
        return std::nullopt;
    }
}

bool StateFile::save(const std::string& serial, const std::vector<std::uint8_t>& area) const {
    try {
        FileLock lock(path_ + ".lock", LOCK_EX);
        nlohmann::json state = nlohmann::json::object();
        try {
            if (auto saved = read_state(path_)) state = std::move(*saved);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "frontpanel-sim: replacing unreadable state: %s\n", e.what());
        }
        state[serial] = to_hex(area);

        // Created exclusively, so a name planted beside the state file is never followed.
        std::string temporary = path_ + ".XXXXXX";
        int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) throw system_error(temporary);
        try {
            if (!write_all(fd, state.dump(2) + "\n") || ::fchmod(fd, 0644) != 0) throw system_error(temporary);
            if (::close(std::exchange(fd, -1)) != 0) throw system_error(temporary);
            if (::rename(temporary.c_str(), path_.c_str()) != 0) throw system_error(path_);
        } catch (...) {
            if (fd >= 0) ::close(fd);
            ::unlink(temporary.c_str());
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "frontpanel-sim: state not saved: %s\n", e.what());
        return false;
    }
}

}  // namespace fpsim
