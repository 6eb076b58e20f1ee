// The command layer as the shell calls it: one worker task per call.
#include "commands.h"
#include "shell/shell.h"

namespace velkor {

void handle_command(const shell::App& app, shell::Call call) {
    if (!is_command(call.name)) return call.reply.reject("command " + call.name + " not found");
    shell::spawn([&app, call = std::move(call)]() mutable {
        auto answer = run_command(call.name, call.args, app.resource_dir);
        if (answer.resolved)
            call.reply.resolve(std::move(answer.text));
        else
            call.reply.reject(std::move(answer.text));
    });
}

}  // namespace velkor
