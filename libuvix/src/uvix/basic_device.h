// The abstract board: registers (wire-ins staged and sent, wire-outs read from a
// snapshot), triggers and pipes. The MCU protocol is written against this alone.
#pragma once

#include <cstdint>

namespace uvix {

template <typename Address, typename Value>
class BasicDevice {
public:
    virtual ~BasicDevice() = default;

    virtual void set_register(Address endpoint, Value value, Value mask) = 0;
    virtual void set_register(Address endpoint, Value value) = 0;
    virtual void send_registers() = 0;
    virtual Value get_register(Address endpoint) = 0;
    virtual void read_registers() = 0;
    // True when the board took the pulse.
    virtual bool trigger(Address endpoint, int bit) = 0;
    // Both answer the number of bytes moved; the caller compares it with the length.
    virtual std::int64_t write(Address endpoint, std::uint64_t length, const std::uint8_t* data,
                               std::uint64_t block_size) = 0;
    virtual std::int64_t read(Address endpoint, std::uint64_t length, std::uint8_t* data, std::uint64_t block_size) = 0;
};

using Device = BasicDevice<unsigned int, unsigned int>;

}  // namespace uvix
