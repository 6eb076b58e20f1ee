// A board opened through FrontPanel, its FPGA loaded with the system's design. It exists
// only opened and configured: the constructor gets there or throws, the destructor resets
// the FPGA and closes the board.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <uvix/basic_device.h>
#include <uvix/frontpanel_handle.h>
#include <uvix/progress.h>

namespace uvix {

class OkDevice final : public Device {
public:
    // `on_step`, when given, hears Step::opening before the board is looked up and opened
    // and Step::loading before its FPGA is configured; it changes no FrontPanel call.
    // `place` says where the board's lease is taken and how long it waits, `usb` where
    // the board's USB device and the processes that hold it open are looked up.
    OkDevice(const std::string& config_file, const std::string& serial, const std::function<void(Step)>& on_step = {},
             const BoardLease::Place& place = {}, const UsbPlaces& usb = {}) {
        if (on_step) on_step(Step::opening);
        std::string chosen = serial;
        if (chosen.empty()) {
            auto serials = panel_.list_serials(1);
            if (serials.empty()) throw std::runtime_error("No device found.");
            chosen = std::move(serials.front());
        }
        if (!panel_.open(chosen, place, usb))
            throw std::runtime_error("Device could not be opened.  Is one connected?");
        serial_ = std::move(chosen);
        if (on_step) on_step(Step::loading);
        // Should this throw, the handle is only released (Destruct, no FPGA reset), whatever
        // the FPGA was left holding.
        configure_device(config_file);
    }

    ~OkDevice() override { fp().ResetFPGA(h()); }

    OkDevice(const OkDevice&) = delete;
    OkDevice& operator=(const OkDevice&) = delete;

    void configure_device(const std::string& config_file) {
        fp().ResetFPGA(h());
        if (int code = fp().ConfigureFPGA(h(), config_file.c_str()); code != 0)
            throw std::runtime_error(fmt::format("FPGA configuration failed with error : {}", code));
        if (fp().IsFrontPanelEnabled(h()) != 1)
            throw std::runtime_error("FrontPanel is not supported in this FPGA configuration.");
    }

    static std::vector<std::string> list_devices() { return FrontPanel().list_serials(); }

    // The serial of the opened board (the first board's when none was asked for).
    const std::string& serial() const { return serial_; }

    void set_register(unsigned int endpoint, unsigned int value, unsigned int mask) override {
        fp().SetWireInValue(h(), static_cast<int>(endpoint), value, mask);
    }
    void set_register(unsigned int endpoint, unsigned int value) override {
        set_register(endpoint, value, 0xFFFFFFFFu);
    }
    void send_registers() override { fp().UpdateWireIns(h()); }
    unsigned int get_register(unsigned int endpoint) override {
        return static_cast<unsigned int>(fp().GetWireOutValue(h(), static_cast<int>(endpoint)));
    }
    void read_registers() override { fp().UpdateWireOuts(h()); }
    bool trigger(unsigned int endpoint, int bit) override {
        return fp().ActivateTriggerIn(h(), static_cast<int>(endpoint), bit) == 0;
    }
    std::int64_t write(unsigned int endpoint, std::uint64_t length, const std::uint8_t* data,
                       std::uint64_t block_size) override {
        const int ep = static_cast<int>(endpoint);
        const long n = static_cast<long>(length);
        return block_size < 2 ? fp().WriteToPipeIn(h(), ep, n, data)
                              : fp().WriteToBlockPipeIn(h(), ep, static_cast<int>(block_size), n, data);
    }
    std::int64_t read(unsigned int endpoint, std::uint64_t length, std::uint8_t* data,
                      std::uint64_t block_size) override {
        const int ep = static_cast<int>(endpoint);
        const long n = static_cast<long>(length);
        return block_size < 2 ? fp().ReadFromPipeOut(h(), ep, n, data)
                              : fp().ReadFromBlockPipeOut(h(), ep, static_cast<int>(block_size), n, data);
    }

private:
    okFrontPanel_HANDLE h() const { return panel_.get(); }
    const frontpanel::Calls& fp() const { return panel_.calls(); }

    FrontPanel panel_;
    std::string serial_;
};

}  // namespace uvix
