// The page's three commands: device_list, upload_license and read_license.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <uvix/operations.h>

namespace velkor::shell {
struct App;
struct Call;
}  // namespace velkor::shell

namespace velkor {

bool is_command(std::string_view name);

// The string argument `key` of `command`, or (in `rejection`) why the call is refused.
std::optional<std::string> string_arg(const nlohmann::json& args, const std::string& key, std::string_view command,
                                      std::string& rejection);

// The device operations a command runs; the real ones by default.
struct DeviceOps {
    std::vector<uvix::UVIXInfo> (*list)(std::string_view) = uvix::get_uvix_info;
    std::string (*upload)(std::string_view, std::string_view, std::string_view) = uvix::upload_license;
    std::string (*read)(std::string_view, std::string_view) = uvix::read_license;
};

struct CommandAnswer {
    bool resolved;
    std::string text;  // the answer's JSON when resolved, else the rejection text
};

// One command call, run to its end on the calling (worker) thread: arguments, resource
// path, the blocking device operation, the answer as JSON.
CommandAnswer run_command(std::string_view name, const nlohmann::json& args,
                          const std::optional<std::string>& resource_dir, const DeviceOps& ops = {});

// The shell's command handler: a name that is none of the three is refused at once;
// every other call becomes a task on the worker pool.
void handle_command(const shell::App& app, shell::Call call);

}  // namespace velkor
