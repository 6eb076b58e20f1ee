// Velkor License Updater: one window showing the embedded page, which lists the attached
// UVIX boards and programs or saves their licences.
#include "app_config.h"
#include "commands.h"
#include "host/host.h"
#include "hotplug.h"
#include "shell/shell.h"

#include <uvix/history.h>

namespace velkor {
extern const shell::AssetTable embedded_assets;
}

int main(int argc, char** argv) {
    using namespace velkor;
    // Every journal line this window writes says who wrote it, where, and with what.
    uvix::set_journal_author(uvix::this_process("velkor-license-updater", app_config.version, "app"));
    return shell::Builder()
        .calls([](const shell::App& app) {
            shell::CallTable calls = host::operations(app);
            calls.add(commands());
            return calls;
        })
        .setup([](const shell::App& app) {
            // Without udev the list still follows every press of "Refresh device list".
            watch_boards([&app] { app.emit({{"type", "devices-changed"}}); });
            return true;
        })
        .run(argc, argv, app_config, embedded_assets, default_icon);
}
