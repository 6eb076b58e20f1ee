// The desktop shell: one GTK window with a web view showing the embedded page, the bridge
// that looks each page call up in the call table and answers it, and the shared pool of
// worker threads that the table's worker rows run on. It knows nothing of boards.
#pragma once

#include <functional>

#include "app_config.h"
#include "shell/assets.h"
#include "shell/call_table.h"

namespace velkor::shell {

class Builder {
public:
    // Makes the table of page calls, once, when the shell knows the App.
    Builder& calls(std::function<CallTable(const App&)> make);
    // Runs once, after the window is created and before the event loop starts.
    Builder& setup(std::function<bool(const App&)> hook);
    // Starts the application and exits the process when its window closes; returns the
    // exit status only when the shell could not start. `argv` is looked at only for the
    // automation switch; the toolkit never sees it.
    // `icon` makes the default window icon; it is called once the page has loaded, off
    // the path to the first frame and the page's first calls.
    int run(int argc, char** argv, const AppConfig& config, const AssetTable& assets, GdkPixbuf* (*icon)());

private:
    std::function<CallTable(const App&)> make_calls_;
    std::function<bool(const App&)> setup_;
};

}  // namespace velkor::shell
