// A page call from its JSON text to its answer: always exactly one answer, and a resolved
// answer is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "commands.h"
#include "shell/call.h"

// The device layer is not under test here; these stand in for it at link time.
namespace uvix {
std::vector<UVIXInfo> get_uvix_info(std::string_view) { return {{"UVIX One", "A", "1", 1, 2, 3, 4}}; }
std::string upload_license(std::string_view, std::string_view hex, std::string_view) {
    return std::string(hex.substr(0, 8));
}
std::string read_license(std::string_view, std::string_view serial) { return std::string(serial); }
}  // namespace uvix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parsed = velkor::shell::parse_call(text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        if (error->empty()) std::abort();
        return 0;
    }
    const auto& call = std::get<velkor::shell::CallMessage>(parsed);
    if (!call.args.is_object()) std::abort();
    for (const auto& dir : {std::optional<std::string>("/opt/app"), std::optional<std::string>()}) {
        const auto answer = velkor::run_command(call.name, call.args, dir);
        if (answer.text.empty()) std::abort();
        if (answer.resolved && nlohmann::json::parse(answer.text, nullptr, false).is_discarded()) std::abort();
    }
    return 0;
}
