#include <uvix/lease.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace uvix {

namespace {
std::mutex lease_mutex;
std::condition_variable lease_released;
std::set<std::string, std::less<>> leased;
}  // namespace

BoardLease::BoardLease(std::string serial) : serial_(std::move(serial)), held_(true) {
    std::unique_lock lock(lease_mutex);
    lease_released.wait(lock, [&] { return !leased.contains(serial_); });
    leased.insert(serial_);
}

BoardLease::~BoardLease() { release(); }

BoardLease::BoardLease(BoardLease&& other) noexcept
    : serial_(std::move(other.serial_)), held_(std::exchange(other.held_, false)) {}

BoardLease& BoardLease::operator=(BoardLease&& other) noexcept {
    if (this != &other) {
        release();
        serial_ = std::move(other.serial_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void BoardLease::release() noexcept {
    if (!std::exchange(held_, false)) return;
    {
        std::lock_guard lock(lease_mutex);
        leased.erase(serial_);
    }
    lease_released.notify_all();
}

}  // namespace uvix
