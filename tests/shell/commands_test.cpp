#include "commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <uvix/journal.h>
#include <uvix/lease.h>

#include "scratch.h"

using nlohmann::json;
using velkor::DeviceOps;
using velkor::shell::Answer;

namespace {

// What the fake device layer was asked, in order.
std::vector<std::string> device_calls;

// An operation that answers `message` ("" for success), as the device layer does.
uvix::Result<uvix::Operation> answering(std::string message) {
    uvix::Result<uvix::Operation> op;
    op.value.entry.result = message;
    if (!message.empty()) op.error = uvix::Error{.message = message, .detail = message};
    return op;
}

uvix::Result<uvix::History> history_of(std::vector<uvix::HistoryEntry> entries) {
    return {.value = {.entries = std::move(entries)}};
}

DeviceOps fake_ops() {
    device_calls.clear();
    DeviceOps ops;
    ops.get_uvix_info = [](std::string_view path, const uvix::OperationOptions&) {
        device_calls.push_back("list " + std::string(path));
        uvix::UVIXInfo one{"UVIX One", "2140000A1B", "1A2B", 64, 0, 128, 32};
        return uvix::Result<std::vector<uvix::UVIXInfo>>{{one}};
    };
    // The file's name, when the page gave one, travels as the journal's source. A
    // compared Program of the record "4e1d" finds it on the board.
    ops.upload_license = [](std::string_view path, std::string_view hex, std::string_view serial,
                            const uvix::OperationOptions& options) {
        device_calls.push_back("upload " + std::string(path) + " " + std::string(hex) + " " + std::string(serial) +
                               (options.source.empty() ? "" : " source=" + options.source) +
                               (options.forced_over ? " forced_over=" + *options.forced_over : "") +
                               (options.skip_if_same ? " compared" : ""));
        auto op = answering(options.source.empty() ? "" : "Failed to verify license");
        op.value.unchanged = options.skip_if_same && hex == "4e1d";
        return op;
    };
    ops.read_license = [](std::string_view path, std::string_view serial, const uvix::OperationOptions&) {
        device_calls.push_back("read " + std::string(path) + " [" + std::string(serial) + "]");
        return answering("No device found.");
    };
    // Answers every board's entries whatever it is asked: the restore row must check the
    // board itself.
    ops.license_history = [](std::optional<std::string_view> serial, const uvix::OperationOptions&) {
        device_calls.push_back("history " + (serial ? "[" + std::string(*serial) + "]" : std::string("*")));
        auto entry = [](const char* fpga_serial, std::optional<std::string> backup) {
            uvix::HistoryEntry e;
            e.time = "2026-12-16T01:45:01.123Z";
            e.action = "program";
            e.fpga_serial = fpga_serial;
            e.backup = std::move(backup);
            return e;
        };
        return history_of({entry("2140000A1B", "1A2B-20261216T014501123Z.hex"), entry("2140000A1B", std::nullopt),
                           entry("2140000C2D", "3C4D-20261216T014501123Z.hex")});
    };
    ops.restore_license = [](std::string_view path, std::string_view serial, std::string_view backup,
                             const uvix::OperationOptions&) {
        device_calls.push_back("restore " + std::string(path) + " " + std::string(serial) + " " + std::string(backup));
        return answering("");
    };
    ops.unfinished_operations = [](const uvix::OperationOptions&) {
        device_calls.push_back("unfinished");
        return uvix::Result<std::vector<uvix::HistoryEntry>>{};
    };
    return ops;
}

// One call looked up in the commands' rows and answered, as the bridge answers it.
Answer answer(const char* name, const json& args, std::optional<std::string> dir, const DeviceOps& ops) {
    const velkor::shell::App app{
        .product_name = "Velkor License Updater", .version = "0.1.3", .resource_dir = std::move(dir)};
    return velkor::shell::answer_here(velkor::commands(ops), app, name, args);
}

Answer run(const char* name, const char* args, std::optional<std::string> dir = "/opt/app") {
    return answer(name, json::parse(args), std::move(dir), fake_ops());
}

// The same with arguments built in code (for texts that JSON literals make hard to read).
Answer answer_of(const char* name, const json& args) {
    auto ops = fake_ops();
    return answer(name, args, "/opt/app", ops);
}

}  // namespace

TEST(Commands, AnswersAsJson) {
    const struct {
        const char* name;
        const char* args;
        const char* answer;
        const char* device_call;
    } cases[] = {
        {"device_list", "{}",
         R"([{"fpga_serial":"2140000A1B","max_rhd":128,"max_rhs":32,"rhd":64,"rhs":0,"uvix_serial":"1A2B","uvix_type":"UVIX One"}])",
         "list /opt/app/resources"},
        {"device_list", R"({"unrelated":5})", nullptr, "list /opt/app/resources"},
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","more":true})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        // Passed on exactly: an empty serial picks the first board downstream.
        {"read_license", R"({"fpga_serial":""})", R"("No device found.")", "read /opt/app/resources []"},
        {"read_license", R"({"fpga_serial":" a1 "})", nullptr, "read /opt/app/resources [ a1 ]"},
        // The file's name goes to the journal; the answer is the result all the same.
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":"lab 2.hex"})",
         R"("Failed to verify license")", "upload /opt/app/resources 00ff X1 source=lab 2.hex"},
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":""})", nullptr,
         "upload /opt/app/resources 00ff X1"},
        // A name that is not a string is ignored, like any key the command does not list.
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":null})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":["a.hex"]})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":7})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        {"interrupted_operations", R"({"unrelated":5})", "[]", "unfinished"},
        {"license_history", "{}", nullptr, "history *"},
        {"license_history", R"({"fpga_serial":"2140000A1B"})", nullptr, "history [2140000A1B]"},
        // Programmed although the file's name names another board: the journal says so.
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","forced_board":"1A2B"})", R"("")",
         "upload /opt/app/resources 00ff X1 forced_over=1A2B"},
        // Every optional argument that is not a string is ignored, as license_name is.
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","forced_board":7})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        {"upload_license", R"({"license_hex":"00ff","fpga_serial":"X1","forced_board":null})", R"("")",
         "upload /opt/app/resources 00ff X1"},
        // The Program of several boards compares first; the single-board one above never.
        {"upload_license_if_different", R"({"license_hex":"00ff","fpga_serial":"X1"})",
         R"({"message":"","result":"programmed"})", "upload /opt/app/resources 00ff X1 compared"},
        {"upload_license_if_different", R"({"license_hex":"4e1d","fpga_serial":"X1"})",
         R"({"message":"","result":"unchanged"})", "upload /opt/app/resources 4e1d X1 compared"},
        {"upload_license_if_different", R"({"license_hex":"00ff","fpga_serial":"X1","license_name":"a.hex"})",
         R"({"message":"Failed to verify license","result":"failed"})",
         "upload /opt/app/resources 00ff X1 source=a.hex compared"},
        {"license_history", R"({"fpga_serial":5})", nullptr, "history *"},
        {"license_history", R"({"fpga_serial":["2140000A1B"]})", nullptr, "history *"},
    };
    for (const auto& c : cases) {
        const auto answer = run(c.name, c.args);
        EXPECT_TRUE(answer.resolved) << c.name << " " << c.args;
        if (c.answer) {
            EXPECT_EQ(json::parse(answer.text), json::parse(c.answer)) << c.name;
        }
        ASSERT_EQ(device_calls.size(), 1u);
        EXPECT_EQ(device_calls[0], c.device_call);
    }
}

TEST(Commands, RejectionsNeverReachTheDevice) {
    const struct {
        const char* name;
        const char* args;
        const char* rejection;
    } cases[] = {
        {"Device_List", "{}", "command Device_List not found"},
        {"device_list ", "{}", "command device_list  not found"},
        {"", "{}", "command  not found"},
        {"read_license", "{}",
         "invalid args `fpga_serial` for command `read_license`: command read_license missing required key "
         "fpga_serial"},
        {"upload_license_if_different", R"({"license_hex":"00"})",
         "invalid args `fpga_serial` for command `upload_license_if_different`: command upload_license_if_different "
         "missing required key fpga_serial"},
        {"upload_license", "{}",
         "invalid args `license_hex` for command `upload_license`: command upload_license missing required key "
         "license_hex"},
        {"upload_license", R"({"license_hex":"00"})",
         "invalid args `fpga_serial` for command `upload_license`: command upload_license missing required key "
         "fpga_serial"},
        {"upload_license", R"({"license_hex":5,"fpga_serial":"X"})",
         "invalid args `license_hex` for command `upload_license`: [json.exception.type_error.302] type must be "
         "string, but is number"},
        {"upload_license", R"({"license_hex":null})",
         "invalid args `license_hex` for command `upload_license`: [json.exception.type_error.302] type must be "
         "string, but is null"},
        {"read_license", R"({"fpga_serial":["A"]})",
         "invalid args `fpga_serial` for command `read_license`: [json.exception.type_error.302] type must be string, "
         "but is array"},
        {"read_license", R"({"FPGA_SERIAL":"A"})",
         "invalid args `fpga_serial` for command `read_license`: command read_license missing required key "
         "fpga_serial"},
        {"restore_license", R"({"backup":"1A2B-20261216T014501123Z.hex"})",
         "invalid args `fpga_serial` for command `restore_license`: command restore_license missing required key "
         "fpga_serial"},
        {"restore_license", R"({"fpga_serial":"2140000A1B"})",
         "invalid args `backup` for command `restore_license`: command restore_license missing required key "
         "backup"},
        {"restore_license", R"({"fpga_serial":"2140000A1B","backup":7})",
         "invalid args `backup` for command `restore_license`: [json.exception.type_error.302] type must be "
         "string, but is number"},
    };
    for (const auto& c : cases) {
        const auto answer = run(c.name, c.args);
        EXPECT_FALSE(answer.resolved) << c.name << " " << c.args;
        EXPECT_EQ(answer.text, c.rejection);
        EXPECT_TRUE(device_calls.empty()) << c.name << " " << c.args;
    }
}

TEST(Commands, HistoryAnswersTheEntriesAsJson) {
    const auto answer = run("license_history", "{}");
    ASSERT_TRUE(answer.resolved);
    const auto entries = json::parse(answer.text);
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["backup"], "1A2B-20261216T014501123Z.hex");
    EXPECT_EQ(entries[0]["time"], "2026-12-16T01:45:01.123Z");
    EXPECT_TRUE(entries[1]["backup"].is_null());
}

// A journal that cannot be read is the history's rejection, with the device layer's
// message; a Restore is then refused before anything reaches the board.
TEST(Commands, AHistoryThatCannotBeReadIsRejected) {
    auto ops = fake_ops();
    ops.license_history = [](std::optional<std::string_view>, const uvix::OperationOptions&) {
        uvix::Result<uvix::History> failed;
        const std::string message = "Could not read the history /s/history.jsonl: Permission denied";
        failed.error = uvix::Error{.message = message, .detail = "history: " + message};
        return failed;
    };
    ops.unfinished_operations = [](const uvix::OperationOptions&) {
        uvix::Result<std::vector<uvix::HistoryEntry>> failed;
        const std::string message = "Could not read the history /s/history.jsonl: Permission denied";
        failed.error = uvix::Error{.message = message, .detail = "history: " + message};
        return failed;
    };
    for (const char* name : {"license_history", "interrupted_operations"}) {
        const auto answered = answer(name, json::object(), "/opt/app", ops);
        EXPECT_FALSE(answered.resolved) << name;
        EXPECT_EQ(answered.text, "Could not read the history /s/history.jsonl: Permission denied") << name;
    }
    const auto restored =
        answer("restore_license", {{"fpga_serial", "2140000A1B"}, {"backup", "1A2B-b.hex"}}, "/opt/app", ops);
    EXPECT_FALSE(restored.resolved);
    EXPECT_EQ(restored.text,
              "invalid args `backup` for command `restore_license`: the history cannot be read: Could not read the "
              "history /s/history.jsonl: Permission denied");
    EXPECT_TRUE(device_calls.empty());
}

// Of each board, its last write when that was interrupted, as the journal holds it; but
// not while an operation holds the board, which may be the one still writing. Over the
// device layer itself, on a journal of the test's own.
TEST(Commands, InterruptedOperationsLeaveOutABoardThatIsInUse) {
    const auto state = scratch_folder("velkor-commands-");
    const auto entry = [](const char* fpga_serial, const char* backup, const char* time, bool interrupted) {
        uvix::HistoryEntry e;
        e.time = time;
        e.action = "program";
        e.fpga_serial = fpga_serial;
        e.backup = backup;
        e.interrupted = interrupted;
        return e;
    };
    // 7E57000001: interrupted twice; 7E57000002: finished after its interruption;
    // 7E57000003: interrupted, and held below. Each backup was kept.
    std::filesystem::create_directory(state / "backups");
    std::filesystem::permissions(state / "backups", std::filesystem::perms::owner_all);
    for (const auto& e : {entry("7E57000001", "01-a.hex", "2026-12-16T01:45:01.123Z", true),
                          entry("7E57000001", "01-b.hex", "2026-12-16T01:46:01.123Z", true),
                          entry("7E57000002", "02-a.hex", "2026-12-16T01:45:01.123Z", true),
                          entry("7E57000002", "02-b.hex", "2026-12-16T01:46:01.123Z", false),
                          entry("7E57000003", "03-a.hex", "2026-12-16T01:45:01.123Z", true)}) {
        uvix::append_history(state, e);
        std::ofstream(state / "backups" / *e.backup) << std::string(1056, '0') << "\n";
    }
    std::filesystem::create_directory(state / "locks");
    DeviceOps ops;
    ops.restore_license = fake_ops().restore_license;
    const velkor::shell::App app{.product_name = "Velkor License Updater",
                                 .version = "0.1.3",
                                 .resource_dir = "/opt/app",
                                 .state_folder = state,
                                 .lock_folder = state / "locks"};
    const auto interrupted = [&] {
        const auto answered = velkor::shell::answer_here(velkor::commands(ops), app, "interrupted_operations", {});
        EXPECT_TRUE(answered.resolved) << answered.text;
        std::vector<std::string> backups;
        for (const auto& e : json::parse(answered.text)) {
            EXPECT_EQ(e["interrupted"], true) << e;
            backups.push_back(e["backup"]);
        }
        return backups;
    };
    {
        const uvix::BoardLease held("7E57000003", {.folder = app.lock_folder, .wait = std::chrono::milliseconds(0)});
        EXPECT_EQ(interrupted(), std::vector<std::string>{"01-b.hex"});
    }
    EXPECT_EQ(interrupted(), (std::vector<std::string>{"03-a.hex", "01-b.hex"}));  // newest first
    // Its backup is one the restore row hands on.
    const auto restored = velkor::shell::answer_here(velkor::commands(ops), app, "restore_license",
                                                     {{"fpga_serial", "7E57000001"}, {"backup", "01-b.hex"}});
    EXPECT_TRUE(restored.resolved) << restored.text;
    EXPECT_EQ(device_calls, std::vector<std::string>{"restore /opt/app/resources 7E57000001 01-b.hex"});
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
}

TEST(Commands, RestoreHandsOnOnlyABackupThatTheBoardsHistoryGave) {
    const std::string named = "1A2B-20261216T014501123Z.hex";
    const auto restored =
        run("restore_license", R"({"fpga_serial":"2140000A1B","backup":"1A2B-20261216T014501123Z.hex"})");
    EXPECT_TRUE(restored.resolved);
    EXPECT_EQ(restored.text, R"("")");
    EXPECT_EQ(device_calls,
              (std::vector<std::string>{"history [2140000A1B]", "restore /opt/app/resources 2140000A1B " + named}));

    const std::string not_a_name = "invalid args `backup` for command `restore_license`: not the name of a backup";
    const std::string no_such = "invalid args `backup` for command `restore_license`: no such backup of this board";
    const struct {
        std::string fpga_serial;
        std::string backup;
        std::string rejection;
    } cases[] = {
        {"2140000A1B", "../backups/" + named, not_a_name},
        {"2140000A1B", "backups/" + named, not_a_name},
        {"2140000A1B", "/tmp/" + named, not_a_name},
        {"2140000A1B", "..", not_a_name},
        {"2140000A1B", "1A2B..hex", not_a_name},
        {"2140000A1B", named + std::string(1, '\0') + ".hex", not_a_name},
        // An empty name would mean the newest backup downstream: never chosen for the page.
        {"2140000A1B", "", not_a_name},
        // A file name of the right form that no entry gave.
        {"2140000A1B", "1A2B-20261216T014501124Z.hex", no_such},
        // Another board's backup, even though the history answer holds it.
        {"2140000A1B", "3C4D-20261216T014501123Z.hex", no_such},
        // An empty serial would pick the first board downstream.
        {"", named, no_such},
        {"2140000a1b", named, no_such},
    };
    for (const auto& c : cases) {
        device_calls.clear();
        const auto answer = answer_of("restore_license", json{{"fpga_serial", c.fpga_serial}, {"backup", c.backup}});
        EXPECT_FALSE(answer.resolved) << c.fpga_serial << " " << c.backup;
        EXPECT_EQ(answer.text, c.rejection) << c.backup;
        for (const auto& call : device_calls) EXPECT_EQ(call.rfind("restore", 0), std::string::npos) << call;
    }
}

TEST(Commands, WithoutAUsableResourceDirectory) {
    for (std::optional<std::string> dir : {std::optional<std::string>{}, std::optional<std::string>{"/opt/\xff"}}) {
        EXPECT_EQ(run("device_list", "{}", dir).text, "[]");
        const auto upload = run("upload_license", R"({"license_hex":"","fpga_serial":""})", dir);
        EXPECT_TRUE(upload.resolved);
        EXPECT_EQ(upload.text, R"("Error: resource_dir is None")");
        EXPECT_EQ(run("read_license", R"({"fpga_serial":"A"})", dir).text, R"("Error: resource_dir is None")");
        EXPECT_EQ(run("upload_license", R"({"license_hex":"","fpga_serial":"","license_name":"a.hex"})", dir).text,
                  R"("Error: resource_dir is None")");
        EXPECT_TRUE(device_calls.empty());
        EXPECT_EQ(
            run("restore_license", R"({"fpga_serial":"2140000A1B","backup":"1A2B-20261216T014501123Z.hex"})", dir).text,
            R"("Error: resource_dir is None")");
        EXPECT_EQ(device_calls, std::vector<std::string>{"history [2140000A1B]"});
        // The history needs no resources.
        EXPECT_TRUE(run("license_history", "{}", dir).resolved);
        // The arguments are still checked first.
        EXPECT_FALSE(run("read_license", "{}", dir).resolved);
    }
}

TEST(Commands, AnAnswerThatIsNotUtf8IsRejectedWithTheConvertersMessage) {
    DeviceOps ops = fake_ops();
    ops.read_license = [](std::string_view, std::string_view, const uvix::OperationOptions&) {
        return answering("bad \xff byte");
    };
    const auto reply = answer("read_license", json{{"fpga_serial", "A"}}, "/opt/app", ops);
    EXPECT_FALSE(reply.resolved);
    EXPECT_NE(reply.text.find("invalid UTF-8"), std::string::npos) << reply.text;
}

TEST(Commands, ADownloadAnswersItsRecordAndAFailedProgramItsMessage) {
    DeviceOps ops = fake_ops();
    ops.upload_license = [](std::string_view, std::string_view, std::string_view, const uvix::OperationOptions&) {
        return answering("Failed to verify license");
    };
    ops.read_license = [](std::string_view, std::string_view, const uvix::OperationOptions&) {
        auto op = answering("");
        op.value.record = std::string(1056, 'a');
        return op;
    };
    EXPECT_EQ(answer("upload_license", json{{"license_hex", "00"}, {"fpga_serial", "A"}}, "/opt/app", ops).text,
              R"("Failed to verify license")");
    EXPECT_EQ(answer("read_license", json{{"fpga_serial", "A"}}, "/opt/app", ops).text,
              json(std::string(1056, 'a')).dump());
}

// Every step the device layer reports becomes one progress event of the pressed board,
// sent while the call runs, before its answer.
TEST(Commands, ProgramAndDownloadSendTheirStepsAsProgressEvents) {
    DeviceOps ops = fake_ops();
    static const uvix::Progress steps[] = {
        {uvix::Step::opening, 0.0}, {uvix::Step::writing, 0.5}, {uvix::Step::finished, 1.0}};
    ops.upload_license = [](std::string_view, std::string_view, std::string_view,
                            const uvix::OperationOptions& options) {
        for (const auto& step : steps) options.observer(step);
        return answering("");
    };
    ops.read_license = [](std::string_view, std::string_view, const uvix::OperationOptions& options) {
        for (const auto& step : steps) options.observer(step);
        return answering("");
    };
    const struct {
        const char* name;
        json args;
        const char* operation;
    } cases[] = {
        {"upload_license", {{"license_hex", "00"}, {"fpga_serial", "2140000A1B"}}, "program"},
        {"read_license", {{"fpga_serial", "2140000C2D"}}, "download"},
    };
    for (const auto& c : cases) {
        std::vector<json> events;
        velkor::shell::App app{
            .product_name = "Velkor License Updater", .version = "0.1.3", .resource_dir = "/opt/app"};
        app.events = [&](json event) { events.push_back(std::move(event)); };
        EXPECT_TRUE(velkor::shell::answer_here(velkor::commands(ops), app, c.name, c.args).resolved);
        const std::string serial = c.args["fpga_serial"];
        EXPECT_EQ(events, (std::vector<json>{
                              {{"type", "progress"},
                               {"operation", c.operation},
                               {"fpga_serial", serial},
                               {"step", "opening"},
                               {"fraction", 0.0}},
                              {{"type", "progress"},
                               {"operation", c.operation},
                               {"fpga_serial", serial},
                               {"step", "writing"},
                               {"fraction", 0.5}},
                              {{"type", "progress"},
                               {"operation", c.operation},
                               {"fpga_serial", serial},
                               {"step", "finished"},
                               {"fraction", 1.0}},
                          }))
            << c.name;
    }
}

TEST(CallTable, RowsJoinAndANameIsNeverTwoRows) {
    using velkor::shell::CallTable;
    using velkor::shell::WorkerHandler;
    const WorkerHandler echo = [](const velkor::shell::App&, const json& args) { return Answer{true, args.dump()}; };
    CallTable calls({{"host.echo", echo}});
    calls.add(velkor::commands(fake_ops()));
    for (const char* name : {"host.echo", "device_list", "upload_license", "read_license", "license_history",
                             "interrupted_operations", "restore_license"})
        EXPECT_NE(calls.find(name), nullptr) << name;
    EXPECT_EQ(calls.find("host."), nullptr);
    // A second row of a name would silently answer in place of the first.
    EXPECT_THROW(calls.add({"read_license", echo}), std::logic_error);
    EXPECT_THROW(calls.add(velkor::commands()), std::logic_error);
    EXPECT_EQ(velkor::shell::answer_here(calls, {}, "host.echo", json{{"a", 1}}).text, R"({"a":1})");
}

// Whether the FrontPanel library is loaded, and when not, the notice's parts for the page.
TEST(Commands, FrontPanelStatus) {
    auto ops = fake_ops();
    ops.frontpanel = []() -> const frontpanel::Library& {
        static const frontpanel::Library loaded = [] {
            frontpanel::Library library;
            library.loaded = true;
            library.path = "/usr/lib/libokFrontPanel.so";
            return library;
        }();
        return loaded;
    };
    auto status = answer("frontpanel_status", json::object(), "/opt/app", ops);
    ASSERT_TRUE(status.resolved);
    EXPECT_EQ(json::parse(status.text), json::parse(R"({"loaded":true,"path":"/usr/lib/libokFrontPanel.so"})"));

    ops.frontpanel = []() -> const frontpanel::Library& {
        static const frontpanel::Library missing = [] {
            frontpanel::Library library;
            library.searched = {"/usr/lib", "the system's library path"};
            library.message = "The FrontPanel library (libokFrontPanel.so) is not installed.";
            library.help = "Put it in /usr/lib.";
            return library;
        }();
        return missing;
    };
    // No resource directory is needed to say so, and no board is asked.
    status = answer("frontpanel_status", json::object(), std::nullopt, ops);
    ASSERT_TRUE(status.resolved);
    EXPECT_EQ(json::parse(status.text), json::parse(R"({"loaded":false,
        "message":"The FrontPanel library (libokFrontPanel.so) is not installed.",
        "searched":["/usr/lib","the system's library path"],"help":"Put it in /usr/lib."})"));
    EXPECT_TRUE(device_calls.empty());
}
