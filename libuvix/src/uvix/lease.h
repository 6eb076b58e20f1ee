// One board, one user at a time within this process: a lease on a board's FPGA serial.
// A second lease on the same serial waits until the first is given back; leases on
// different serials never wait for each other.
#pragma once

#include <string>

namespace uvix {

class BoardLease {
public:
    BoardLease() = default;
    explicit BoardLease(std::string serial);  // blocks while another lease holds it
    ~BoardLease();
    BoardLease(BoardLease&& other) noexcept;
    BoardLease& operator=(BoardLease&& other) noexcept;
    BoardLease(const BoardLease&) = delete;
    BoardLease& operator=(const BoardLease&) = delete;

private:
    void release() noexcept;

    std::string serial_;
    bool held_ = false;
};

}  // namespace uvix
