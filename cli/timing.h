// The protocol's waits the command line runs with. uvix-license links the board's own
// (timing.cpp); only the test build of the same command line, which runs against
// simulated boards, links shorter ones (tests/support). No option, file or environment
// variable changes them.
#pragma once

#include <uvix/timing.h>

namespace uvix_cli {

extern const uvix::Timing protocol_timing;

}  // namespace uvix_cli
