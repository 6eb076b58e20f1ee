#include "timing.h"

namespace uvix_cli {

const uvix::Timing protocol_timing{};

}  // namespace uvix_cli
