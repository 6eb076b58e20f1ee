// Velkor License Updater: one window showing the embedded page, which lists the attached
// UVIX boards and programs or saves their licences.
#include "app_config.h"
#include "commands.h"
#include "shell/shell.h"

namespace velkor {
extern const shell::AssetTable embedded_assets;
}

int main() {
    using namespace velkor;
    return shell::Builder()
        .invoke_handler(handle_command)
        .setup([](const shell::App&) { return true; })
        .run(app_config, embedded_assets, default_icon);
}
