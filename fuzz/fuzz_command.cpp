// A page call from its JSON text to its answer: always exactly one answer, and a resolved
// answer is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "commands.h"
#include "shell/call.h"

namespace {

// The device layer is not under test here: these stand in for it.
// An operation that answers `message` ("" for success).
uvix::Result<uvix::Operation> answering(std::string message) {
    uvix::Result<uvix::Operation> op;
    op.value.entry.result = message;
    if (!message.empty()) op.error = uvix::Error{.message = message, .detail = message};
    return op;
}

const velkor::DeviceOps fake_device{
    .get_uvix_info =
        [](std::string_view, const uvix::OperationOptions&) {
            return uvix::Result<std::vector<uvix::UVIXInfo>>{{{"UVIX One", "A", "1", 1, 2, 3, 4}}};
        },
    .upload_license =
        [](std::string_view, std::string_view hex, std::string_view, const uvix::OperationOptions& options) {
            return answering(std::string(hex.substr(0, 8)) + options.source);
        },
    .read_license =
        [](std::string_view, std::string_view serial, const uvix::OperationOptions&) {
            uvix::Result<uvix::Operation> op;
            op.value.record = std::string(serial);
            return op;
        },
    .license_history =
        [](std::optional<std::string_view> serial, const uvix::OperationOptions&) {
            uvix::HistoryEntry entry;
            entry.fpga_serial = serial.value_or("A");
            entry.backup = "1-b.hex";
            return uvix::Result<uvix::History>{{.entries = {entry}}};
        },
    .restore_license = [](std::string_view, std::string_view, std::string_view backup,
                          const uvix::OperationOptions&) { return answering(std::string(backup)); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto calls = velkor::commands(fake_device);
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = velkor::shell::parse_call(text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        if (error->empty()) std::abort();
        return 0;
    }
    const auto& call = std::get<velkor::shell::CallMessage>(parsed);
    if (!call.args.is_object()) std::abort();
    for (const auto& dir : {std::optional<std::string>("/opt/app"), std::optional<std::string>()}) {
        const velkor::shell::App app{.product_name = "Velkor License Updater", .version = "0.1.3", .resource_dir = dir};
        const auto answer = velkor::shell::answer_here(calls, app, call.name, call.args);
        if (answer.text.empty()) std::abort();
        if (answer.resolved && nlohmann::json::parse(answer.text, nullptr, false).is_discarded()) std::abort();
    }
    return 0;
}
