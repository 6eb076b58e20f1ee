// One FrontPanel handle, owned, with the lease on the board it opens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <frontpanel/library.h>
#include <uvix/board_users.h>
#include <uvix/in_use.h>
#include <uvix/lease.h>
#include <uvix/registers.h>

namespace uvix {

// The FrontPanel library's calls, loaded on first use (its path in the log, at debug
// level); throws std::runtime_error with the reason when the library cannot be loaded.
const frontpanel::Calls& frontpanel_calls();

// The lease is taken just before the board is opened and given back only after the
// handle is destroyed.
class FrontPanel {
public:
    FrontPanel() : fp_(frontpanel_calls()), handle_(fp_.Construct()) {
        if (!handle_) throw std::runtime_error("FrontPanel could not be initialised.");
    }
    ~FrontPanel() { fp_.Destruct(handle_); }
    FrontPanel(const FrontPanel&) = delete;
    FrontPanel& operator=(const FrontPanel&) = delete;

    okFrontPanel_HANDLE get() const { return handle_; }
    const frontpanel::Calls& calls() const { return fp_; }

    // Takes the board's lease (which throws when another operation keeps it past
    // place.wait), makes sure that no other process holds the board's USB device node
    // open (else throws, opening nothing), then opens the board; false when it does not
    // open.
    bool open(const std::string& serial, const BoardLease::Place& place, const UsbPlaces& usb = {}) {
        lease_ = BoardLease(serial, place);
        refuse_board_in_use(serial, usb);
        return fp_.OpenBySerial(handle_, serial.c_str()) == 0;
    }

    // FPGA serials of the attached boards of the supported model, in list order; at most
    // `limit` of them.
    std::vector<std::string> list_serials(std::size_t limit = SIZE_MAX) const {
        std::vector<std::string> serials;
        const int count = fp_.GetDeviceCount(handle_);
        for (int i = 0; i < count && serials.size() < limit; ++i) {
            if (fp_.GetDeviceListModel(handle_, i) != registers::model) continue;
            std::array<char, 11> buffer{};
            fp_.GetDeviceListSerial(handle_, i, buffer.data());
            buffer[10] = '\0';  // the library need not terminate a long serial
            // An empty serial names no board: opened by it, the first board would answer
            // in the place of this one.
            if (buffer[0] == '\0') continue;
            serials.emplace_back(buffer.data());
        }
        return serials;
    }

private:
    const frontpanel::Calls& fp_;
    okFrontPanel_HANDLE handle_;
    BoardLease lease_;  // given back after the destructor has destroyed the handle
};

}  // namespace uvix
