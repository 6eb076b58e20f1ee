#include "commands.h"

#include <glib.h>

#include <velkor/info_json.h>
#include <velkor/resource_dir.h>

namespace velkor {

bool is_command(std::string_view name) {
    return name == "device_list" || name == "upload_license" || name == "read_license";
}

std::optional<std::string> string_arg(const nlohmann::json& args, const std::string& key, std::string_view command,
                                      std::string& rejection) {
    const auto prefix = "invalid args `" + key + "` for command `" + std::string(command) + "`: ";
    const auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
        rejection = prefix + "command " + std::string(command) + " missing required key " + key;
        return std::nullopt;
    }
    try {
        return it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        rejection = prefix + e.what();
        return std::nullopt;
    }
}

CommandAnswer run_command(std::string_view name, const nlohmann::json& args,
                          const std::optional<std::string>& resource_dir, const DeviceOps& ops) {
    if (!is_command(name)) return {false, "command " + std::string(name) + " not found"};

    std::string rejection;
    std::optional<std::string> license_hex, fpga_serial;
    if (name == "upload_license" && !(license_hex = string_arg(args, "license_hex", name, rejection)))
        return {false, rejection};
    if (name != "device_list" && !(fpga_serial = string_arg(args, "fpga_serial", name, rejection)))
        return {false, rejection};

    // A folder name that is not UTF-8 cannot be handed on as the resource path.
    if (!resource_dir || !g_utf8_validate(resource_dir->data(), static_cast<gssize>(resource_dir->size()), nullptr)) {
        return {true, name == "device_list" ? "[]" : nlohmann::json("Error: resource_dir is None").dump()};
    }
    const std::string resources = join_path(*resource_dir, "resources");

    try {
        nlohmann::json answer;
        if (name == "device_list")
            answer = ops.list(resources);
        else if (name == "upload_license")
            answer = ops.upload(resources, *license_hex, *fpga_serial);
        else
            answer = ops.read(resources, *fpga_serial);
        return {true, answer.dump()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

}  // namespace velkor
