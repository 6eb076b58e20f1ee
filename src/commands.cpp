#include "commands.h"

#include <optional>
#include <variant>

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

// A value as the answer's JSON; a value that makes no JSON text (bytes that are not
// UTF-8) is the rejection.
template <typename Value>
Answer json_answer(const Value& value) {
    try {
        return {true, json(value).dump()};
    } catch (const json::exception& e) {
        return {false, e.what()};
    }
}

// A Download's answer as the page takes it: the record on success, else the message.
Answer read_answer(const uvix::Result<uvix::Operation>& read) {
    return json_answer(read.ok() ? read.value.record : read.error->message);
}

// The answer of a journal's entries; a journal that cannot be read is the rejection,
// with its message.
template <typename Value, typename Entries>
Answer entries_answer(const uvix::Result<Value>& read, Entries entries) {
    if (!read.ok()) return {false, read.error->message};
    return json_answer(entries(read.value));
}

// The operation's steps as the page's progress events of one board.
uvix::OperationOptions reporting(const App& app, std::string_view operation, const std::string& fpga_serial) {
    uvix::OperationOptions options;
    options.state_folder = app.state_folder;
    options.lock_folder = app.lock_folder;
    options.observer = [&app, operation, fpga_serial](const uvix::Progress& progress) {
        app.emit(progress_event(operation, fpga_serial, progress));
    };
    return options;
}

const Answer no_resource_dir{true, json("Error: resource_dir is None").dump()};

// A Program from the page: its arguments checked, the operation run with its progress
// sent to the page. `compare` leaves a board that holds the licence already alone.
// Answers the operation, or the answer of a refusal.
std::variant<uvix::Result<uvix::Operation>, Answer> page_program(const DeviceOps& ops, const App& app, const json& args,
                                                                 const char* command, bool compare) {
    const auto license_hex = shell::string_arg(args, "license_hex", command);
    if (!license_hex) return license_hex.rejection();
    const auto fpga_serial = shell::string_arg(args, "fpga_serial", command);
    if (!fpga_serial) return fpga_serial.rejection();
    const auto resources = resources_path(app.resource_dir);
    if (!resources) return no_resource_dir;
    auto options = reporting(app, "program", *fpga_serial);
    // The chosen file's name, for the history.
    options.source = shell::optional_string_arg(args, "license_name").value_or("");
    // The UVIX serial the file's name names, when the user chose to program it into
    // another board all the same: the history says that the Program was forced.
    options.forced_over = shell::optional_string_arg(args, "forced_board");
    options.skip_if_same = compare;
    return ops.upload_license(*resources, *license_hex, *fpga_serial, options);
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
             return json_answer(
                 ops.get_uvix_info(*resources, {.state_folder = app.state_folder, .lock_folder = app.lock_folder})
                     .value);
         })},
        {"upload_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             auto done = page_program(ops, app, args, "upload_license", false);
             if (auto* refused = std::get_if<Answer>(&done)) return *refused;
             return json_answer(std::get<uvix::Result<uvix::Operation>>(done).message());
         })},
        // The Program of "Program all matched": a board that holds the licence already is
        // not written, and the answer says so.
        {"upload_license_if_different", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             auto done = page_program(ops, app, args, "upload_license_if_different", true);
             if (auto* refused = std::get_if<Answer>(&done)) return *refused;
             const auto& op = std::get<uvix::Result<uvix::Operation>>(done);
             const char* result = !op.ok() ? "failed" : op.value.unchanged ? "unchanged" : "programmed";
             return json_answer(json{{"result", result}, {"message", op.message()}});
         })},
        {"read_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             const auto fpga_serial = shell::string_arg(args, "fpga_serial", "read_license");
             if (!fpga_serial) return fpga_serial.rejection();
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return read_answer(ops.read_license(*resources, *fpga_serial, reporting(app, "download", *fpga_serial)));
         })},
        {"license_history", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             const auto fpga_serial = shell::optional_string_arg(args, "fpga_serial");
             return entries_answer(ops.license_history(fpga_serial, {.state_folder = app.state_folder}),
                                   [](const uvix::History& history) { return history.entries; });
         })},
        // Each board's last write that did not finish, but for a board that an operation
        // holds now: that operation (of another process, say) may be the one still writing.
        {"interrupted_operations", shell::WorkerHandler([ops](const App& app, const json&) -> Answer {
             return entries_answer(
                 ops.unfinished_operations({.state_folder = app.state_folder, .lock_folder = app.lock_folder}),
                 [](const std::vector<uvix::HistoryEntry>& entries) { return entries; });
         })},
        {"restore_license", shell::WorkerHandler([ops](const App& app, const json& args) -> Answer {
             const auto fpga_serial = shell::string_arg(args, "fpga_serial", "restore_license");
             if (!fpga_serial) return fpga_serial.rejection();
             const auto backup = shell::string_arg(args, "backup", "restore_license");
             if (!backup) return backup.rejection();
             if (auto refusal = backup_refusal(app, ops, *fpga_serial, *backup)) return {false, *refusal};
             const auto resources = resources_path(app.resource_dir);
             if (!resources) return no_resource_dir;
             return json_answer(
                 ops.restore_license(*resources, *fpga_serial, *backup, reporting(app, "restore", *fpga_serial))
                     .message());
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
