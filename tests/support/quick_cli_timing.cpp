// The test build of uvix-license: the command line itself, with the waits of
// quick_timing.h in place of the board's own.
#include "quick_timing.h"
#include "timing.h"

namespace uvix_cli {

const uvix::Timing protocol_timing = quick_timing;

}  // namespace uvix_cli
