#include "commands.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <glib.h>

#include <uvix/backup_name.h>
#include <uvix/history.h>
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

// A Download's answer as the page takes it: the record on success, else the message.
std::string record_or_message(const uvix::Result<uvix::Operation>& read) {
    return read.ok() ? read.value.record : read.error->message;
}

// The history's entries; a history that cannot be read is the rejection.
std::vector<uvix::HistoryEntry> entries(uvix::Result<uvix::History> history) {
    if (!history.ok()) throw std::runtime_error(history.error->message);
    return std::move(history.value.entries);
}

// The operation's steps as the page's progress events of one board.
uvix::OperationOptions reporting(const App& app, std::string_view operation, const std::string& fpga_serial) {
    uvix::OperationOptions options;
    options.state_folder = app.state_folder;
    options.observer = [&app, operation, fpga_serial](const uvix::Progress& progress) {
        app.emit(progress_event(operation, fpga_serial, progress));
    };
    return options;
}

const Answer no_resource_dir{true, json("Error: resource_dir is None").dump()};

// The optional string argument `key`: nothing when absent; false (with the rejection)
// when present but not a string.
bool optional_string_arg(const json& args, const std::string& key, std::string_view name,
                         std::optional<std::string>& value, std::string& rejection) {
    if (!args.contains(key)) return true;
    value = shell::string_arg(args, key, name, rejection);
    return value.has_value();
}

// Why `backup` may not be restored into the board `fpga_serial`, or nothing. Only a plain
// file name that a journal entry of this very board gave is ever handed on, so a call can
// reach no file outside the state folder's backups and no other board's backup.
std::optional<std::string> backup_refusal(const App& app, const DeviceOps& ops, const std::string& fpga_serial,
                                          const std::string& backup) {
    const std::string prefix = "invalid args `backup` for command `restore_license`: ";
    if (!uvix::is_backup_name(backup) || backup.find("..") != std::string::npos)
        return prefix + "not the name of a backup";
    const auto history = ops.license_history(fpga_serial, {.state_folder = app.state_folder});
    if (!history.ok()) return prefix + "the history cannot be read: " + history.error->message;
    for (const auto& entry : history.value.entries)
        if (entry.fpga_serial == fpga_serial && entry.backup == backup) return std::nullopt;
    return prefix + "no such backup of this board";
}

}  // namespace

shell::CallTable commands(const DeviceOps& ops) {
    return shell::CallTable({
        {"device_list", shell::WorkerHandler([ops](const App& app, const json&) -> Answer {
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return {true, "[]"};
             // A failed enumeration lists nothing; the page's FrontPanel notice says why.
             return device_answer(
                 [&] { return ops.get_uvix_info(*resources, {.state_folder = app.state_folder}).value; });
         })},
        {"upload_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             const auto license_hex = shell::string_arg(args, "license_hex", "upload_license", rejection);
             const auto fpga_serial =
                 license_hex ? shell::string_arg(args, "fpga_serial", "upload_license", rejection) : std::nullopt;
             if (!fpga_serial) return {false, rejection};
             // The chosen file's name, for the history; without it, or when it is not a
             // string, the call is as it always was (like any key the command does not list).
             std::optional<std::string> license_name;
             if (const auto it = args.find("license_name"); it != args.end() && it->is_string())
                 license_name = it->get<std::string>();
             // The UVIX serial the file's name names, when the user chose to program it into
             // another board all the same: the history says that the Program was forced.
             std::optional<std::string> forced_board;
             if (!optional_string_arg(args, "forced_board", "upload_license", forced_board, rejection))
                 return {false, rejection};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return device_answer([&] {
                 auto options = reporting(app, "program", *fpga_serial);
                 options.source = license_name.value_or("");
                 options.forced_over = forced_board;
                 return ops.upload_license(*resources, *license_hex, *fpga_serial, options).message();
             });
         })},
        {"read_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             const auto fpga_serial = shell::string_arg(args, "fpga_serial", "read_license", rejection);
             if (!fpga_serial) return {false, rejection};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return device_answer([&] {
                 return record_or_message(
                     ops.read_license(*resources, *fpga_serial, reporting(app, "download", *fpga_serial)));
             });
         })},
        {"license_history", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             std::optional<std::string> fpga_serial;
             if (!optional_string_arg(args, "fpga_serial", "license_history", fpga_serial, rejection))
                 return {false, rejection};
             return device_answer([&] {
                 return entries(
                     ops.license_history(fpga_serial ? std::optional<std::string_view>(*fpga_serial) : std::nullopt,
                                         {.state_folder = app.state_folder}));
             });
         })},
        {"interrupted_operations", shell::WorkerHandler([ops](const App& app, const json&) -> Answer {
             return device_answer([&] {
                 return uvix::interrupted_operations(
                     entries(ops.license_history(std::nullopt, {.state_folder = app.state_folder})));
             });
         })},
        {"restore_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             std::string rejection;
             const auto fpga_serial = shell::string_arg(args, "fpga_serial", "restore_license", rejection);
             const auto backup =
                 fpga_serial ? shell::string_arg(args, "backup", "restore_license", rejection) : std::nullopt;
             if (!backup) return {false, rejection};
             if (auto refusal = backup_refusal(app, ops, *fpga_serial, *backup)) return {false, *refusal};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return device_answer([&] {
                 return ops.restore_license(*resources, *fpga_serial, *backup, reporting(app, "restore", *fpga_serial))
                     .message();
             });
         })},
        {"frontpanel_status", shell::WorkerHandler([ops](const App&, const json&) -> Answer {
             const auto& library = ops.frontpanel();
             if (library.loaded) return {true, json{{"loaded", true}, {"path", library.path}}.dump()};
             return {true, json{{"loaded", false},
                                {"message", library.message},
                                {"searched", library.searched},
                                {"help", library.help}}
                               .dump()};
         })},
    });
}

}  // namespace velkor
