// How long the MCU protocol waits. The defaults are the board's own figures and nothing
// in the program changes them; tests over simulated boards, which answer at once, pass
// shorter ones.
#pragma once

#include <chrono>

namespace uvix {

struct Timing {
    std::chrono::milliseconds poll{50};             // between two readings of the status word
    std::chrono::milliseconds mcu_timeout{3000};    // how long a wait for an MCU status lasts
    std::chrono::milliseconds write_pause{500};     // between a write's start and its commit
    std::chrono::milliseconds listing_pause{1000};  // before a listing enumerates the boards
    // How long an operation waits for a board that another operation of ours (of any
    // process) uses: longer than a whole Program at the board's own waits.
    std::chrono::milliseconds board_wait{30000};

    bool operator==(const Timing&) const = default;
};

}  // namespace uvix
