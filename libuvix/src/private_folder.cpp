#include <uvix/private_folder.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace uvix {

std::optional<std::string> private_folder_problem(const std::filesystem::path& dir) {
    struct stat st {};
    // A link to a folder of the user's own is followed: what counts is the folder.
    if (::stat(dir.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return fmt::format("it belongs to another user (uid {})", st.st_uid);
    const auto mode = st.st_mode & 07777;
    if (mode & (S_IWGRP | S_IWOTH)) {
        const char* who = (mode & S_IWGRP) && (mode & S_IWOTH) ? "group and others"
                          : mode & S_IWGRP                     ? "group"
                                                               : "others";
        return fmt::format("it can be written by {} (mode {:04o})", who, mode);
    }
    return std::nullopt;
}

void require_private_folder(const std::filesystem::path& dir) {
    if (auto problem = private_folder_problem(dir))
        throw std::runtime_error(fmt::format(
            "Refusing the folder {}: {}; backups and history are kept only where nobody else can change them",
            dir.string(), *problem));
}

}  // namespace uvix
