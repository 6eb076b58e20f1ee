#include "commands.h"

#include <exception>
#include <optional>

#include <glib.h>

#include <velkor/info_json.h>
#include <velkor/progress_json.h>

namespace velkor {

namespace {

using nlohmann::json;
using shell::Answer;
using shell::App;

// The resources folder of the resource directory; nothing when the directory is unknown
// or its name is not UTF-8, which cannot be handed on as the resource path.
std::optional<std::string> resources_path(const std::optional<std::string>& dir) {
    if (!dir || !g_utf8_validate(dir->data(), static_cast<gssize>(dir->size()), nullptr)) return std::nullopt;
    g_autofree char* path = g_build_filename(dir->c_str(), "resources", nullptr);
    return std::string(path);
}

// The device operation's result as the answer's JSON. A failure, or a result that makes
// no JSON text (bytes that are not UTF-8), is the rejection.
template <typename Operation>
Answer device_answer(Operation operation) {
    try {
        return {true, json(operation()).dump()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// The operation's steps as the page's progress events of one board.
uvix::OperationOptions reporting(const App& app, std::string_view operation, const std::string& fpga_serial) {
    uvix::OperationOptions options;
    options.observer = [&app, operation, fpga_serial](const uvix::Progress& progress) {
        app.emit(progress_event(operation, fpga_serial, progress));
    };
    return options;
}

const Answer no_resource_dir{true, json("Error: resource_dir is None").dump()};

}  // namespace

shell::CallTable commands(const DeviceOps& ops) {
    return shell::CallTable({
        {"device_list", shell::WorkerHandler([ops](const App& app, const json&) -> Answer {
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return {true, "[]"};
             return device_answer([&] { return ops.list(*resources); });
         })},
        {"upload_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             const auto license_hex = shell::string_arg(args, "license_hex", "upload_license", rejection);
             const auto fpga_serial =
                 license_hex ? shell::string_arg(args, "fpga_serial", "upload_license", rejection) : std::nullopt;
             if (!fpga_serial) return {false, rejection};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return device_answer([&] {
                 return ops.upload(*resources, *license_hex, *fpga_serial, reporting(app, "program", *fpga_serial))
                     .entry.result;
             });
         })},
        {"read_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             const auto fpga_serial = shell::string_arg(args, "fpga_serial", "read_license", rejection);
             if (!fpga_serial) return {false, rejection};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return device_answer([&] {
                 auto download = ops.read(*resources, *fpga_serial, reporting(app, "download", *fpga_serial));
                 return download.entry.result.empty() ? std::move(download.record) : std::move(download.entry.result);
             });
         })},
    });
}

}  // namespace velkor
