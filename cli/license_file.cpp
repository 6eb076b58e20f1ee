#include "license_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uvix_cli {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

uvix::Result<std::string> refused(std::string message) { return {.error = uvix::Error{std::move(message), {}}}; }

}  // namespace

std::string record_refusal(std::string_view text) {
    const std::size_t bytes = text.size() / 2;
    if (bytes == 0) return "it holds no license record";
    if (bytes % 4 != 0)
        return fmt::format("its record of {} bytes is not whole 4-byte words, which no board can take", bytes);
    if (bytes > max_pipe_bytes) return fmt::format("its record of {} bytes is more than a board takes", bytes);
    return {};
}

uvix::Result<std::string> read_license_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO or a device neither waits for a writer nor for the
    // device; what was opened is looked at before anything is read.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return refused(std::strerror(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return refused(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return refused("it is a folder, not a file");
    if (!S_ISREG(st.st_mode)) return refused("it is not a regular file (a FIFO, a socket or a device)");
    const auto too_large = [] {
        return refused(
            fmt::format("it is larger than {} KiB, far larger than a license file", max_license_file_bytes / 1024));
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_license_file_bytes) return too_large();

    // Read on until the end or one byte past the cap, which tells a file that grew since.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char chunk[65536];
    while (text.size() <= max_license_file_bytes) {
        const auto n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (text.size() > max_license_file_bytes) return too_large();
    if (auto why = record_refusal(text); !why.empty()) return refused(std::move(why));
    return {.value = std::move(text)};
}

}  // namespace uvix_cli
