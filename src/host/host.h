// The services of the desktop that the page may ask for: "host.*" calls.
#pragma once

#include <string_view>

#include "host/scope.h"
#include "shell/shell.h"

namespace velkor::host {

bool is_host_operation(std::string_view name);

// Answers one host operation. Runs on the window thread: the message box stays there,
// everything else goes to a worker.
void handle(const shell::App& app, const Scope& scope, shell::Call call);

}  // namespace velkor::host
