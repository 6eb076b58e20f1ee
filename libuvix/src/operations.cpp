// The device operations. The protocol below throws runtime errors that carry the user's
// text; each operation catches them here, logs them and answers a Result. The public
// forms turn that Result into the system's texts.
#include <uvix/operations.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <glib.h>

#include <uvix/ok_device.h>
#include <uvix/uvix.h>

namespace uvix {

namespace {

UVIX open_board(std::string_view resource_path, std::string_view serial) {
    return UVIX(std::make_unique<OkDevice>(config_file_path(resource_path), std::string(serial)));
}

// The serial as the logs show it: the empty serial picks the first board.
std::string shown(std::string_view serial) { return serial.empty() ? "(first board)" : valid_utf8(serial); }

}  // namespace

Result<std::vector<UVIXInfo>> try_get_uvix_info(std::string_view resource_path) {
    try {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // resumes after a signal
        std::vector<UVIXInfo> records;
        for (auto& serial : OkDevice::list_devices()) {
            const auto name = valid_utf8(serial);
            try {
                auto board = open_board(resource_path, serial);
                records.push_back(describe_board(board.identity, name));
                g_debug("listing: board %s is a %s", name.c_str(), records.back().uvix_type.c_str());
            } catch (const std::exception& e) {
                g_warning("listing: board %s is listed as Unknown: %s", name.c_str(), e.what());
                records.push_back(unknown_board(name));
            }
        }
        return records;
    } catch (const std::exception& e) {
        g_warning("listing: the boards could not be enumerated: %s", e.what());
        return Failure{e.what()};
    } catch (...) {
        g_warning("listing: the boards could not be enumerated");
        return Failure{"Unknown error"};
    }
}

std::vector<UVIXInfo> get_uvix_info(std::string_view resource_path) {
    auto records = try_get_uvix_info(resource_path);
    return records ? std::move(records).value() : std::vector<UVIXInfo>{};  // a failed enumeration lists nothing
}

// The steps of an upload, in order. `step` names the one under way, so that a failure
// thrown from inside it is logged against it.
Result<void> try_upload_license(std::string_view resource_path, std::string_view license_hex,
                                std::string_view fpga_serial) {
    const auto board_name = shown(fpga_serial);
    const char* step = "decode";
    const auto fail = [&](std::string message) -> Result<void> {
        g_warning("upload to %s failed at %s: %s", board_name.c_str(), step, message.c_str());
        return Failure{std::move(message)};
    };
    const auto begin = [&](const char* next) {
        step = next;
        g_debug("upload to %s: %s", board_name.c_str(), step);
    };
    try {
        begin("decode");
        const auto record = decode_license(license_hex);
        if (!record) return fail("Invalid File Content");

        begin("open");
        auto board = open_board(resource_path, fpga_serial);

        begin("write");
        if (!board.write_config(*record)) return fail("Failed to write license");

        begin("verify");
        if (!verify_license(license_hex, format_record(board.read_config()))) return fail("Failed to verify license");

        begin("restart");
        if (!board.reset_mcu()) return fail("Failed to reset MCU");

        g_debug("upload to %s: done", board_name.c_str());
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("Unknown error");
    }
}

std::string upload_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial) {
    const auto outcome = try_upload_license(resource_path, license_hex, fpga_serial);
    return outcome ? std::string() : outcome.message();
}

Result<std::string> try_read_license(std::string_view resource_path, std::string_view fpga_serial) {
    const auto board_name = shown(fpga_serial);
    try {
        g_debug("read from %s: open", board_name.c_str());
        auto board = open_board(resource_path, fpga_serial);
        g_debug("read from %s: read", board_name.c_str());
        // A transfer may deliver a damaged byte and still count whole, so the area is read
        // twice and answered only when both reads agree.
        const auto record = board.read_config();
        if (board.read_config() != record) throw std::runtime_error("Failed to read firmware");
        return format_record(record);
    } catch (const std::exception& e) {
        g_debug("read from %s failed: %s", board_name.c_str(), e.what());
        return Failure{e.what()};
    } catch (...) {
        g_debug("read from %s failed", board_name.c_str());
        return Failure{"Unknown error"};
    }
}

std::string read_license(std::string_view resource_path, std::string_view fpga_serial) {
    auto record = try_read_license(resource_path, fpga_serial);
    return record ? std::move(record).value() : record.message();
}

}  // namespace uvix
