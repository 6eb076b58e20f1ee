#include <uvix/uvix.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <uvix/lease.h>
#include <uvix/ok_device.h>

namespace uvix {

// ---- board lease ----

namespace {
std::mutex lease_mutex;
std::condition_variable lease_released;
std::set<std::string, std::less<>> leased;
}  // namespace

BoardLease::BoardLease(std::string serial) : serial_(std::move(serial)), held_(true) {
    std::unique_lock lock(lease_mutex);
    lease_released.wait(lock, [&] { return !leased.contains(serial_); });
    leased.insert(serial_);
}

BoardLease::~BoardLease() { release(); }

BoardLease::BoardLease(BoardLease&& other) noexcept
    : serial_(std::move(other.serial_)), held_(std::exchange(other.held_, false)) {}

BoardLease& BoardLease::operator=(BoardLease&& other) noexcept {
    if (this != &other) {
        release();
        serial_ = std::move(other.serial_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void BoardLease::release() noexcept {
    if (!std::exchange(held_, false)) return;
    {
        std::lock_guard lock(lease_mutex);
        leased.erase(serial_);
    }
    lease_released.notify_all();
}

// ---- UVIX ----

UVIX::UVIX(std::unique_ptr<Device> board) : device(std::move(board)) {
    if (!wait_mcu(device, UVIXStatus::Idle, mcu_timeout_ms)) throw std::runtime_error("MCU is not idle");
    device->read_registers();
    word_35_set = device->get_register(0x35) != 0;
    identity = UVIXIdentity{
        .device_serial = device->get_register(0x32),
        .capability_word = device->get_register(0x31),
        .word_3f = device->get_register(0x3F),
        .word_30 = device->get_register(0x30),
        .word_33 = device->get_register(0x33),
        .word_34 = device->get_register(0x34),
        .word_35 = device->get_register(0x35),
        .word_36 = device->get_register(0x36),
    };
}

UVIX::~UVIX() = default;

bool UVIX::write_config(const std::vector<std::uint8_t>& record) { return uvix::write_config(device, record); }

std::vector<std::uint8_t> UVIX::read_config() { return uvix::read_config(device); }

bool UVIX::reset_mcu() {
    device->trigger(endpoint::trigger, trigger_bit::restart);
    wait_mcu(device, UVIXStatus::Done, mcu_timeout_ms);
    device->trigger(endpoint::trigger, trigger_bit::commit);
    device->read_registers();
    return decode_status(device->get_register(endpoint::status)) != UVIXStatus::Error;
}

// ---- records and texts ----

UVIXInfo describe_board(const UVIXIdentity& identity, std::string fpga_serial) {
    const std::uint32_t v = identity.capability_word;
    const std::int32_t byte1 = (v >> 8) & 0xFF, byte2 = (v >> 16) & 0xFF, byte3 = v >> 24;
    const bool core = byte1 == 1;
    return UVIXInfo{
        .uvix_type = core ? "UVIX Core" : "UVIX One",
        .fpga_serial = std::move(fpga_serial),
        .uvix_serial = fmt::format("{:X}", identity.device_serial),
        .rhd = core ? (byte3 * 32) >> 1 : byte3 * 32,
        .rhs = byte2 * 16,
        .max_rhd = core ? 512 : 1024,
        .max_rhs = core ? 32 : 128,
    };
}

UVIXInfo unknown_board(std::string fpga_serial) {
    return UVIXInfo{.uvix_type = "Unknown", .fpga_serial = std::move(fpga_serial), .uvix_serial = ""};
}

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// Each pair reads as a base-16 string-to-integer conversion reads two bytes: leading
// white space, one optional sign, then at least one digit.
std::optional<std::vector<std::uint8_t>> decode_license(std::string_view text) {
    std::vector<std::uint8_t> record;
    record.reserve(text.size() / 2);
    for (std::size_t p = 0; p + 1 < text.size(); p += 2) {
        const unsigned char c1 = text[p], c2 = text[p + 1];
        const int d1 = hex_value(c1), d2 = hex_value(c2);
        int value;
        if (d1 >= 0)
            value = d2 >= 0 ? 16 * d1 + d2 : d1;
        else if (d2 < 0)
            return std::nullopt;
        else if (is_space(c1) || c1 == '+')
            value = d2;
        else if (c1 == '-')
            value = (256 - d2) % 256;
        else
            return std::nullopt;
        record.push_back(static_cast<std::uint8_t>(value));
    }
    return record;
}

std::string format_record(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", b);
    return text;
}

bool verify_license(std::string_view license_text, std::string_view readback) {
    const auto prefix = license_text.substr(0, readback.size());
    if (prefix.size() != readback.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(prefix[i]) != lower(readback[i])) return false;
    return true;
}

std::string config_file_path(std::string_view resource_path) {
    std::string path(resource_path);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "zr7310a75.bit";
}

// Hand-written because the device layer carries no GLib; a serial is at most 10 bytes.
std::string valid_utf8(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = text[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= text.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char cc = text[i + k];
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        static constexpr std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ---- device operations ----

namespace {

std::unique_ptr<UVIX> open_board(std::string_view resource_path, std::string_view serial) {
    return std::make_unique<UVIX>(std::make_unique<OkDevice>(config_file_path(resource_path), std::string(serial)));
}

}  // namespace

std::vector<UVIXInfo> get_uvix_info(std::string_view resource_path) {
    try {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // resumes after a signal
        std::vector<UVIXInfo> records;
        for (auto& serial : OkDevice::list_devices()) {
            try {
                auto board = open_board(resource_path, serial);
                records.push_back(describe_board(board->identity, valid_utf8(serial)));
            } catch (const std::exception&) {
                records.push_back(unknown_board(valid_utf8(serial)));
            }
        }
        return records;
    } catch (...) {
        // No error channel here: a failed enumeration lists nothing.
        return {};
    }
}

std::string upload_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial) {
    try {
        const auto record = decode_license(license_hex);
        if (!record) return "Invalid File Content";
        auto board = open_board(resource_path, fpga_serial);
        if (!board->write_config(*record)) return "Failed to write license";
        if (!verify_license(license_hex, format_record(board->read_config()))) return "Failed to verify license";
        if (!board->reset_mcu()) return "Failed to reset MCU";
        return "";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

std::string read_license(std::string_view resource_path, std::string_view fpga_serial) {
    try {
        return format_record(open_board(resource_path, fpga_serial)->read_config());
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace uvix
