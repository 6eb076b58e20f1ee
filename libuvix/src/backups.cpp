#include <uvix/backups.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>

#include <uvix/backup_name.h>
#include <uvix/private_folder.h>
#include <uvix/stamps.h>

namespace fs = std::filesystem;

namespace uvix {

namespace {

constexpr std::size_t record_digits = 1056;

[[noreturn]] void fail(std::string_view what, const fs::path& path, int error) {
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failed close is seen.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Could not write", path, n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail("Could not create the folder", dir, error == EEXIST ? ENOTDIR : error);
}

void sync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("Could not save", dir, errno);
}

// "2026-12-16T13:45:01.123Z" -> "20261216T134501.123Z": no colons in file names.
std::string compact_time(std::string stamp) {
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    return stamp;
}

// A serial is upper-case hex; anything else is left out of the file name.
std::string name_part(std::string_view serial) {
    std::string part;
    for (char c : serial)
        if (g_ascii_isalnum(c)) part += c;
    return part.empty() ? "unknown" : part;
}

}  // namespace

fs::path ensure_state_directory(const fs::path& dir) {
    if (dir.empty()) throw std::runtime_error("No state folder was given");
    if (g_mkdir_with_parents(dir.parent_path().c_str(), 0700) != 0)
        fail("Could not create the folder", dir.parent_path(), errno);
    make_private_dir(dir);
    make_private_dir(dir / "backups");
    require_private_folder(dir);
    require_private_folder(dir / "backups");
    return dir;
}

bool is_backup_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && !name.starts_with('.') && name.ends_with(".hex");
}

std::string save_backup(const fs::path& state_dir, std::string_view uvix_serial, std::string_view record_hex,
                        const std::function<void(const std::string& name)>& announce) {
    const fs::path dir = state_dir / "backups";
    std::string temp = (dir / ".backup-XXXXXX").string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) fail("Could not create a file in", dir, errno);
    try {
        write_all(fd.get(), record_hex, temp);
        if (::fsync(fd.get()) != 0 || fd.close() != 0) fail("Could not save", temp, errno);
        // link() never replaces an existing name: two backups in one millisecond get a suffix.
        const std::string stem = name_part(uvix_serial) + "-" + compact_time(utc_timestamp());
        for (int n = 1;; ++n) {
            const std::string name = n == 1 ? stem + ".hex" : fmt::format("{}-{}.hex", stem, n);
            if (announce) {
                // The name is told before it is taken, so it must be free now; the caller's
                // journal lock keeps it free until the link below.
                struct stat st {};
                if (::lstat((dir / name).c_str(), &st) == 0) {
                    if (n == 100) fail("Could not save", dir / name, EEXIST);
                    continue;
                }
                announce(name);
            }
            if (::link(temp.c_str(), (dir / name).c_str()) == 0) {
                ::unlink(temp.c_str());
                sync_dir(dir);
                return name;
            }
            if (announce || errno != EEXIST || n == 100) fail("Could not save", dir / name, errno);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

std::string load_backup(const fs::path& state_dir, std::string_view name) {
    if (!is_backup_name(name)) throw std::runtime_error(fmt::format("Not a backup name: \"{}\"", name));
    require_private_folder(state_dir);
    require_private_folder(state_dir / "backups");
    const fs::path path = state_dir / "backups" / name;
    // Neither a link nor a FIFO: O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0 && errno == ELOOP)
        throw std::runtime_error(fmt::format("The backup {} is a symbolic link", path.string()));
    if (fd.get() < 0) fail("Could not read the backup", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("Could not read the backup", path, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(fmt::format("The backup {} is not a regular file", path.string()));
    std::string text(record_digits + 2, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Could not read the backup", path, errno);
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    text.resize(size);
    if (text.ends_with('\n')) text.pop_back();
    if (text.size() != record_digits ||
        !std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); }))
        throw std::runtime_error(fmt::format("The backup {} does not hold a whole license", path.string()));
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}

}  // namespace uvix
