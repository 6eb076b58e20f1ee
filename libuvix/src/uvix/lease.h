// One board, one operation of ours at a time, across the threads of this process and the
// processes of every user on the machine: a lease on a board's FPGA serial.
//
// Within the process a lease waits for another lease on the same serial to be given
// back. Across processes it is an exclusive flock on a lock file per serial in a folder
// that every user can write (/run/lock): opened without following a link, never blocking
// on what is not a regular file, and used for nothing but the lock (its content is never
// read). Leases on different serials never wait for each other.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace uvix {

class BoardLease {
public:
    // Where the lock files are and how long a lease waits for its board.
    struct Place {
        std::filesystem::path folder = "/run/lock";
        std::chrono::milliseconds wait{30000};
    };

    BoardLease() = default;
    // Waits up to place.wait for the board; then throws a DeviceError "The board is in use
    // by PROGRAM (process PID)." naming the holder as far as this process can see it.
    // A lock folder that cannot be used leaves the lease to this process alone (said in
    // the log).
    BoardLease(std::string serial, const Place& place);
    ~BoardLease();
    BoardLease(BoardLease&& other) noexcept;
    BoardLease& operator=(BoardLease&& other) noexcept;
    BoardLease(const BoardLease&) = delete;
    BoardLease& operator=(const BoardLease&) = delete;

private:
    void release() noexcept;

    std::string serial_;
    bool held_ = false;
    int fd_ = -1;  // the lock file, holding the flock
};

// The lock file of a serial inside the folder: the serial itself when it is made of
// letters and digits only, else its bytes in hex.
std::filesystem::path lease_file(const std::filesystem::path& folder, std::string_view serial);

// "PROGRAM (process PID)" for the process that holds an exclusive flock on the file open
// as `fd`, as /proc/locks and /proc/PID/comm show it; "another program" when they do not.
std::string lock_holder(int fd);

}  // namespace uvix
