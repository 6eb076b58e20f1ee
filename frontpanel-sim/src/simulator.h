// Simulated FrontPanel boards: the answers behind each exported okFrontPanel_* call.
#pragma once

#include "config.h"
#include "files.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fpsim {

struct Board;
struct Fault;
struct Handle;

// FrontPanel's error codes, as the library answers them.
inline constexpr int result_failed = -1;
inline constexpr int result_timeout = -2;
inline constexpr int result_done_not_high = -3;
inline constexpr int result_file_error = -7;
inline constexpr int result_invalid_endpoint = -9;
inline constexpr int result_invalid_block_size = -10;
inline constexpr int result_unsupported_feature = -15;

// The boards of one config and the calls on them. The exported calls use one per config
// text the process has seen; tests build their own. Every member is safe to call from
// several threads on different handles at once; a handle's own calls are serialised,
// and its waits never block other handles. Handles are numbered across the process.
class Simulator {
public:
    explicit Simulator(Config config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    Handle* construct();
    void destruct(Handle* handle);

    int device_count(Handle& h);
    int device_list_model(Handle& h, int index);
    void device_list_serial(Handle& h, int index, char* buffer);
    int open_by_serial(Handle& h, const char* serial);

    int reset_fpga(Handle& h);
    int configure_fpga(Handle& h, const char* path);
    int is_frontpanel_enabled(Handle& h);

    int set_wire_in_value(Handle& h, int ep, unsigned long value, unsigned long mask);
    int update_wire_ins(Handle& h);
    int update_wire_outs(Handle& h);
    unsigned long wire_out_value(Handle& h, int ep);
    int activate_trigger_in(Handle& h, int ep, int bit);

    long write_to_pipe_in(Handle& h, int ep, long length, const unsigned char* data);
    long write_to_block_pipe_in(Handle& h, int ep, int block_size, long length, const unsigned char* data);
    long read_from_pipe_out(Handle& h, int ep, long length, unsigned char* data);
    long read_from_block_pipe_out(Handle& h, int ep, int block_size, long length, unsigned char* data);

    // For tests: from this call on the board with that configured serial draws from a
    // fresh stream of these settings (none: no more random faults). False for an unknown
    // serial.
    bool set_chaos(const std::string& serial, std::optional<Chaos> chaos);

private:
    void trace(const Handle& h, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    // Answers the board's claim across processes, for the caller to give back.
    int release(Handle& h);
    int open(Handle& h, const char* serial, bool& faulted, int& earlier_claim);
    int configure(Handle& h, const char* path, bool faulted);
    void trigger_mcu(Board& board, int bit);
    // What the MCU does when it takes a trigger, with the wire-ins it had then.
    void take_trigger(Board& board, int bit, const std::array<std::uint32_t, 32>& wire_ins,
                      std::chrono::steady_clock::time_point when);
    // Lets the MCU take every trigger whose acknowledgement time has come.
    void settle(Board& board);
    void commit_write(Board& board);
    // No block size: the plain pipe call.
    long pipe_in(Handle& h, int ep, std::optional<int> block_size, long length, const unsigned char* data,
                 const Fault& fault);
    long pipe_out(Handle& h, int ep, std::optional<int> block_size, long length, unsigned char* data,
                  const Fault& fault);

    std::vector<std::unique_ptr<Board>> boards_;  // config order, fixed for the lifetime
    std::mutex owners_mutex_;                     // guards Board::holders
    Claim claim_ = Claim::exclusive;
    TraceFile trace_;
    bool trace_pid_ = false;
    std::optional<StateFile> state_;
};

}  // namespace fpsim
