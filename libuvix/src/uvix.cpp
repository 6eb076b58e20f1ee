#include <uvix/uvix.h>

#include <fmt/format.h>

#include <uvix/error.h>

#include <stdexcept>
#include <utility>

namespace uvix {

UVIX::UVIX(std::unique_ptr<Device> board, std::string serial, const Timing& timing)
    : serial(std::move(serial)), device(std::move(board)), timing(timing) {
    if (!wait_mcu(device, UVIXStatus::Idle, timing, trail))
        throw DeviceError("MCU is not idle",
                          fmt::format("the MCU did not read idle within {} ms", timing.mcu_timeout.count()));
    device->read_registers();
    word_35_set = device->get_register(endpoint::word_35) != 0;
    identity = UVIXIdentity{
        .device_serial = device->get_register(endpoint::device_serial),
        .capability_word = device->get_register(endpoint::capability),
        .word_3f = device->get_register(endpoint::word_3f),
        .word_30 = device->get_register(endpoint::word_30),
        .word_33 = device->get_register(endpoint::word_33),
        .word_34 = device->get_register(endpoint::word_34),
        .word_35 = device->get_register(endpoint::word_35),
        .word_36 = device->get_register(endpoint::word_36),
    };
}

bool UVIX::write_config(const std::vector<std::uint8_t>& record) {
    return uvix::write_config(device, record, timing, trail);
}

std::vector<std::uint8_t> UVIX::read_config() { return uvix::read_config(device, timing, trail); }

// The restart is judged by the status the MCU shows once it took the second trigger: on a
// board that answers at once the first reading after it, on a late one no reading that
// still shows the step before.
bool UVIX::reset_mcu() {
    trigger_step(device, trigger_bit::restart, trail);
    wait_mcu(device, UVIXStatus::Done, timing, trail);
    trigger_step(device, trigger_bit::commit, trail);
    return step_status(device, timing, trail) != UVIXStatus::Error;
}

}  // namespace uvix
