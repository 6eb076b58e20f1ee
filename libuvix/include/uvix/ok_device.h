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

#include <frontpanel/frontpanel.h>
#include <uvix/basic_device.h>
#include <uvix/frontpanel_handle.h>
#include <uvix/progress.h>

namespace uvix {

class OkDevice final : public Device {
public:
    // `on_step`, when given, hears Step::opening before the board is looked up and opened
    // and Step::loading before its FPGA is configured; it changes no FrontPanel call.
    OkDevice(const std::string& config_file, const std::string& serial, const std::function<void(Step)>& on_step = {}) {
        if (on_step) on_step(Step::opening);
        std::string chosen = serial;
        if (chosen.empty()) {
            auto serials = panel_.list_serials(1);
            if (serials.empty()) throw std::runtime_error("No device found.");
            chosen = std::move(serials.front());
        }
        if (!panel_.open(chosen)) throw std::runtime_error("Device could not be opened.  Is one connected?");
        serial_ = std::move(chosen);
        if (on_step) on_step(Step::loading);
        // Should this throw, the handle is only released (Destruct, no FPGA reset), whatever
        // the FPGA was left holding.
        configure_device(config_file);
    }

    ~OkDevice() override { okFrontPanel_ResetFPGA(h()); }

    OkDevice(const OkDevice&) = delete;
    OkDevice& operator=(const OkDevice&) = delete;

    void configure_device(const std::string& config_file) {
        okFrontPanel_ResetFPGA(h());
        if (int code = okFrontPanel_ConfigureFPGA(h(), config_file.c_str()); code != 0)
            throw std::runtime_error(fmt::format("FPGA configuration failed with error : {}", code));
        if (okFrontPanel_IsFrontPanelEnabled(h()) != 1)
            throw std::runtime_error("FrontPanel is not supported in this FPGA configuration.");
    }

    static std::vector<std::string> list_devices() { return FrontPanel().list_serials(); }

    // The serial of the opened board (the first board's when none was asked for).
    const std::string& serial() const { return serial_; }

    void set_register(unsigned int endpoint, unsigned int value, unsigned int mask) override {
        okFrontPanel_SetWireInValue(h(), static_cast<int>(endpoint), value, mask);
    }
    void set_register(unsigned int endpoint, unsigned int value) override {
        set_register(endpoint, value, 0xFFFFFFFFu);
    }
    void send_registers() override { okFrontPanel_UpdateWireIns(h()); }
    unsigned int get_register(unsigned int endpoint) override {
        return static_cast<unsigned int>(okFrontPanel_GetWireOutValue(h(), static_cast<int>(endpoint)));
    }
    void read_registers() override { okFrontPanel_UpdateWireOuts(h()); }
    bool trigger(unsigned int endpoint, int bit) override {
        return okFrontPanel_ActivateTriggerIn(h(), static_cast<int>(endpoint), bit) == 0;
    }
    std::int64_t write(unsigned int endpoint, std::uint64_t length, const std::uint8_t* data,
                       std::uint64_t block_size) override {
        const int ep = static_cast<int>(endpoint);
        const long n = static_cast<long>(length);
        return block_size < 2 ? okFrontPanel_WriteToPipeIn(h(), ep, n, data)
                              : okFrontPanel_WriteToBlockPipeIn(h(), ep, static_cast<int>(block_size), n, data);
    }
    std::int64_t read(unsigned int endpoint, std::uint64_t length, std::uint8_t* data,
                      std::uint64_t block_size) override {
        const int ep = static_cast<int>(endpoint);
        const long n = static_cast<long>(length);
        return block_size < 2 ? okFrontPanel_ReadFromPipeOut(h(), ep, n, data)
                              : okFrontPanel_ReadFromBlockPipeOut(h(), ep, static_cast<int>(block_size), n, data);
    }

private:
    okFrontPanel_HANDLE h() const { return panel_.get(); }

    FrontPanel panel_;
    std::string serial_;
};

}  // namespace uvix
