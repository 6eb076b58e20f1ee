// Short protocol waits for tests over simulated boards, which answer at once or after a
// few milliseconds of their own. The board's own waits (uvix::Timing{}) are checked by the
// tests labelled "timing".
#pragma once

#include <chrono>

#include <uvix/operations.h>
#include <uvix/timing.h>

inline constexpr uvix::Timing quick_timing{
    .poll = std::chrono::milliseconds(5),
    .mcu_timeout = std::chrono::milliseconds(500),  // above every simulated board's busy time
    .write_pause = std::chrono::milliseconds(20),
    .listing_pause = std::chrono::milliseconds(20),
};
