// The services of the desktop that the page may ask for: the "host.*" rows of the page's
// call table.
#pragma once

#include "shell/call_table.h"

namespace velkor::host {

// The host operations' rows. The write scope is fixed here, from the resource directory
// and the Downloads folder as they are now. host.message shows its box on the window
// thread; every other row runs on a worker.
shell::CallTable operations(const shell::App& app);

}  // namespace velkor::host
