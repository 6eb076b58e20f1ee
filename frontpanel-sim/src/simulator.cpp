#include "simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <utility>

#include <unistd.h>

namespace fpsim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace reg = uvix::registers;

bool is_wire_in(int ep) { return ep >= 0x00 && ep < 0x20; }
bool is_wire_out(int ep) { return ep >= 0x20 && ep < 0x40; }
bool is_trigger_in(int ep) { return ep >= 0x40 && ep < 0x60; }

std::string quoted(const char* text, std::size_t length) {
    if (!text) return "null";
    std::string out = "\"";
    for (unsigned char c : std::string_view(text, length)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

std::string quoted(const char* text) { return quoted(text, text ? std::strlen(text) : 0); }

// The largest plain or block transfer a USB 3.0 board takes.
constexpr long usb3_max_length = 16'777'200;

bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The rules of the board's interface for a transfer's block size and length: 0 when the
// transfer may go, else the library's answer. A USB 3.0 board moves plain transfers of
// a multiple of 16 bytes (16 to 16,777,200) and blocks of a power of two from 16 to 1024
// bytes; a USB 2.0 board multiples of 2 bytes and even blocks up to 1024 bytes. A block
// transfer moves whole blocks.
int check_transfer(Interface interface, std::optional<int> block_size, long length, const void* data) {
    if (length < 0 || (length > 0 && !data)) return result_failed;
    if (block_size) {
        const int b = *block_size;
        const bool block_ok = interface == Interface::usb3 ? is_power_of_two(b) && b >= 16 && b <= 1024
                                                           : b >= 2 && b <= 1024 && b % 2 == 0;
        if (!block_ok) return result_invalid_block_size;
        if (length % b != 0) return result_unsupported_feature;
    }
    if (interface == Interface::usb3)
        return length >= 16 && length <= usb3_max_length && length % 16 == 0 ? 0 : result_unsupported_feature;
    return length % 2 == 0 ? 0 : result_unsupported_feature;
}

// A Xilinx bitfile starts with this field, then named fields: 'a' the design, 'b' the
// part, each a 16-bit big-endian length and a terminated text.
constexpr std::string_view xilinx_magic{"\x00\x09\x0f\xf0\x0f\xf0\x0f\xf0\x0f\xf0\x00\x00\x01", 13};

// The FPGA part a Xilinx bitfile is for; none for any other file (such as the stand-in).
std::optional<std::string> bitfile_part(std::string_view head) {
    if (!head.starts_with(xilinx_magic)) return std::nullopt;
    std::size_t at = xilinx_magic.size();
    for (char key : {'a', 'b'}) {
        if (at + 3 > head.size() || head[at] != key) return std::string();
        const std::size_t n = static_cast<unsigned char>(head[at + 1]) << 8 | static_cast<unsigned char>(head[at + 2]);
        at += 3;
        if (at + n > head.size()) return std::string();
        if (key == 'b') {
            std::string part(head.substr(at, n));
            if (auto end = part.find('\0'); end != std::string::npos) part.resize(end);
            return part;
        }
        at += n;
    }
    return std::string();
}

std::atomic<unsigned> next_handle{1};

// splitmix64: a small stream whose every output depends only on the seed and the number
// of outputs before it.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t splitmix64(std::uint64_t& state) { return mix64(state += 0x9e3779b97f4a7c15ULL); }

}  // namespace

// One call's draw from its board's chaos stream. `pick` chooses among the call's failure
// forms and where the fault lands (a short count, the flipped byte).
struct Fault {
    bool injected = false;
    std::uint64_t pick = 0;

    explicit operator bool() const { return injected; }
    unsigned form(unsigned forms) const { return static_cast<unsigned>(pick % forms); }
    // A number below n (n > 0), drawn from other bits than the form.
    long below(long n) const { return static_cast<long>((pick >> 8) % static_cast<std::uint64_t>(n)); }
    // What the trace line of a faulted call ends with.
    const char* mark() const { return injected ? " [chaos]" : ""; }
};

namespace {

// The answer of a pipe call that a fault cuts short: fewer bytes than asked, -1 when
// nothing was asked.
long short_count(const Fault& f, long length) { return length > 0 ? f.below(length) : result_failed; }

}  // namespace

struct Board {
    explicit Board(BoardConfig c)
        : config(std::move(c)), area(config.config_area), chaos(config.chaos), chaos_state(chaos ? chaos->seed : 0) {}

    const BoardConfig config;
    int holders = 0;  // handles that hold it open; guarded by Simulator::owners_mutex_

    // The board's state below: guarded by `mutex`, which a call takes after its handle's
    // (with an exclusive claim only the one holder ever takes it).
    std::mutex mutex;
    std::vector<std::uint8_t> area;  // the config area, in record byte order
    bool design_loaded = false;
    std::array<std::uint32_t, 32> wire_ins{};
    std::vector<std::uint8_t> last_pipe_in;  // bytes of the latest plain pipe-in transfer
    // The pipe-out FIFO: the bytes the MCU put in last, and how many of them were taken.
    // Once all are taken it delivers them again, as a FIFO read before the MCU refills
    // it gives what it held.
    std::vector<std::uint8_t> pipe_out;
    std::size_t pipe_out_taken = 0;
    // Triggers of the MCU that it has not taken yet (`ack_ms`), oldest first, with the
    // wire-ins they were given; meanwhile the status word reads `held_status`.
    struct Trigger {
        Clock::time_point due;
        int bit;
        std::array<std::uint32_t, 32> wire_ins;
    };
    std::deque<Trigger> untaken;
    std::uint32_t held_status = 0;
    int stall_calls = 0;  // calls of the stalling call seen so far
    enum class Step { none, write, restart } pending = Step::none;
    std::vector<std::uint8_t> started_write;  // the bytes a started write will commit
    std::uint32_t write_result = 0;
    int corrupted_writes = 0;  // how many of the corrupt_writes fault are spent
    int corrupted_reads = 0;   // how many reads delivered a damaged byte for corrupt_reads
    int reads_begun = 0;       // read fillers through the block pipe-in, for spared_reads

    // Whether the read faults (block_pipe_in_short, pipe_out_short, corrupt_readback)
    // apply to the read under way: not to the first spared_reads reads.
    bool read_faults_apply() const {
        return config.faults.spared_reads <= 0 || reads_begun > config.faults.spared_reads;
    }

    // The chaos stream advances once per call on the board. Its own lock, since another
    // handle's OpenBySerial draws from it while the owner's calls do.
    std::mutex chaos_mutex;
    std::optional<Chaos> chaos;     // guarded by chaos_mutex
    std::uint64_t chaos_state = 0;  // guarded by chaos_mutex

    Fault draw() {
        std::lock_guard lock(chaos_mutex);
        if (!chaos || !(chaos->rate > 0)) return {};
        std::uint64_t x = splitmix64(chaos_state);
        // The top 53 bits as a number in [0, 1), so rate 1 faults every call.
        double u = static_cast<double>(x >> 11) * 0x1.0p-53;
        if (!(u < chaos->rate)) return {};
        return {true, mix64(x ^ 0x5bd1e9955bd1e995ULL)};
    }

    // The MCU status is computed from the time its current phase began, so no thread is
    // needed to move it along.
    enum class Phase { booting, working, restarted } phase = Phase::booting;
    Clock::time_point phase_start{};

    // The design's endpoints back to their power-on values; the design stays.
    void reset_endpoints() {
        wire_ins = {};
        last_pipe_in.clear();
        pipe_out.clear();
        pipe_out_taken = 0;
        untaken.clear();
        pending = Step::none;
        started_write.clear();
    }

    void unload() {
        design_loaded = false;
        reset_endpoints();
    }

    // Whether this call is one that stalls.
    bool stalls(const char* call) {
        const auto& stall = config.faults.stall;
        if (!stall || stall->call != call) return false;
        const int n = stall_calls++;
        return n >= stall->skip && (stall->count == 0 || n < stall->skip + stall->count);
    }

    // A stalled call: the library waits its timeout and answers Timeout.
    int stall_out() const {
        std::this_thread::sleep_for(milliseconds(config.timing.timeout_ms));
        return result_timeout;
    }

    void load() {
        unload();
        design_loaded = true;
        write_result = 0;
        begin(Phase::booting);
    }

    void begin(Phase p, Clock::time_point when = Clock::now()) {
        phase = p;
        phase_start = when;
    }

    std::uint32_t status() const {
        if (!untaken.empty()) return held_status;
        auto elapsed = Clock::now() - phase_start;
        switch (phase) {
            case Phase::booting:
                return config.faults.stuck_busy || elapsed < milliseconds(config.timing.idle_after_ms)
                           ? reg::status_bit::busy
                           : 0;
            case Phase::working:
                return config.faults.never_done || elapsed < milliseconds(config.timing.busy_ms)
                           ? reg::status_bit::busy
                           : reg::status_bit::done;
            case Phase::restarted:
                return config.faults.reset_status;
        }
        return 0;
    }

    std::uint32_t wire_out(int ep) const {
        switch (ep) {
            case reg::endpoint::status:
                return status();
            case reg::endpoint::capability:
                return config.capability_word;
            case reg::endpoint::device_serial:
                return config.device_serial;
            case reg::endpoint::write_result:
                return write_result;
        }
        auto it = config.words.find(ep);
        return it == config.words.end() ? 0 : it->second;
    }
};

struct Handle {
    explicit Handle(unsigned n) : id(n) {}

    // The board's lock, when the handle holds a board; its own lock must be held.
    std::unique_lock<std::mutex> lock_board() {
        return board ? std::unique_lock(board->mutex) : std::unique_lock<std::mutex>();
    }

    const unsigned id;
    std::mutex mutex;                          // one call at a time on this handle
    Board* board = nullptr;                    // the board this handle holds open
    int claim = -1;                            // with a state file: the board's claim across processes
    std::array<std::uint32_t, 32> staged{};    // wire-ins as set, sent at UpdateWireIns
    std::array<std::uint32_t, 32> snapshot{};  // wire-outs as of the latest UpdateWireOuts
};

namespace {

// The draw of a call on the handle's board; none when it holds no board.
Fault draw(Handle& h) { return h.board ? h.board->draw() : Fault{}; }

}  // namespace

Simulator::Simulator(Config config) : claim_(config.claim), trace_(config.trace), trace_pid_(config.trace_pid) {
    for (auto& board : config.boards) boards_.push_back(std::make_unique<Board>(std::move(board)));
    if (!config.state.empty()) state_.emplace(config.state);
}

Simulator::~Simulator() = default;

void Simulator::trace(const Handle& h, const char* format, ...) const {
    if (!trace_.enabled()) return;
    std::string line = trace_pid_ ? std::to_string(::getpid()) + "/h" : "h";
    line += std::to_string(h.id);
    line += ' ';
    std::va_list args, measure;
    va_start(args, format);
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n > 0) {
        std::size_t at = line.size();
        line.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data() + at, static_cast<std::size_t>(n) + 1, format, args);
        line.resize(at + static_cast<std::size_t>(n));
    }
    va_end(args);
    trace_.write_line(std::move(line));
}

Handle* Simulator::construct() {
    auto* h = new Handle(next_handle++);
    trace(*h, "Construct");
    return h;
}

namespace {

// Gives a board's claim across processes back; after the call's trace line, so that no
// other process's open of the board is traced before the line that let it go.
void give_back(int claim) {
    if (claim >= 0) ::close(claim);
}

}  // namespace

void Simulator::destruct(Handle* h) {
    {
        std::lock_guard lock(h->mutex);
        int claim = release(*h);
        trace(*h, "Destruct");
        give_back(claim);
    }
    delete h;
}

int Simulator::release(Handle& h) {
    if (!h.board) return -1;
    std::lock_guard lock(owners_mutex_);
    --h.board->holders;
    h.board = nullptr;
    return std::exchange(h.claim, -1);
}

// The enumeration calls list every board, but a fault of the board the handle holds makes
// them see none.
int Simulator::device_count(Handle& h) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int count = f ? 0 : static_cast<int>(boards_.size());
    trace(h, "GetDeviceCount -> %d%s", count, f.mark());
    return count;
}

int Simulator::device_list_model(Handle& h, int index) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    bool listed = !f && index >= 0 && static_cast<std::size_t>(index) < boards_.size();
    int model = listed ? boards_[static_cast<std::size_t>(index)]->config.model : 0;
    trace(h, "GetDeviceListModel %d -> %d%s", index, model, f.mark());
    return model;
}

void Simulator::device_list_serial(Handle& h, int index, char* buffer) {
    if (!buffer) return;
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    bool listed = !f && index >= 0 && static_cast<std::size_t>(index) < boards_.size();
    const std::string& serial = listed ? boards_[static_cast<std::size_t>(index)]->config.serial : std::string();
    // The caller's buffer holds 11 bytes: the serial's bytes, a terminator only if it fits.
    std::size_t n = std::min<std::size_t>(serial.size(), 11);
    std::memcpy(buffer, serial.data(), n);
    if (n < 11) buffer[n] = '\0';
    trace(h, "GetDeviceListSerial %d %s%s", index, quoted(buffer, n).c_str(), f.mark());
}

int Simulator::open_by_serial(Handle& h, const char* serial) {
    std::lock_guard lock(h.mutex);
    bool faulted = false;
    int earlier_claim = -1;
    int result = open(h, serial, faulted, earlier_claim);
    trace(h, "OpenBySerial %s -> %d%s", quoted(serial).c_str(), result, faulted ? " [chaos]" : "");
    give_back(earlier_claim);
    return result;
}

int Simulator::open(Handle& h, const char* serial, bool& faulted, int& earlier_claim) {
    earlier_claim = release(h);
    if (!serial) return result_failed;
    // FrontPanel serials have at most 10 characters; a longer configured one answers to
    // its first 10.
    auto it = std::find_if(boards_.begin(), boards_.end(),
                           [&](const auto& b) { return std::string_view(b->config.serial).substr(0, 10) == serial; });
    if (it == boards_.end()) return result_failed;
    Board& board = **it;
    // Every open that names the board draws, also one the board's holder will refuse.
    faulted = static_cast<bool>(board.draw());
    if (faulted) return result_failed;
    if (board.config.faults.open_result != 0) return board.config.faults.open_result;
    {
        std::lock_guard lock(owners_mutex_);
        if (claim_ == Claim::exclusive) {
            if (board.holders > 0) return result_failed;  // held by another handle, as a USB claim would be
            // Other processes that share the state file share the boards: one of them holds it.
            if (state_) {
                h.claim = state_->claim(board.config.serial);
                if (h.claim == StateFile::claim_held) return result_failed;
            }
        }
        ++board.holders;
    }
    h.board = &board;
    h.staged = {};
    h.snapshot = {};
    if (state_) {
        auto saved = state_->load(board.config.serial);
        std::lock_guard lock(board.mutex);
        if (saved) board.area = std::move(*saved);
    }
    return 0;
}

int Simulator::reset_fpga(Handle& h) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int result = result_failed;
    // The host interface and the endpoints start again; the design stays loaded.
    if (h.board && !f) {
        h.board->reset_endpoints();
        result = 0;
    }
    trace(h, "ResetFPGA -> %d%s", result, f.mark());
    return result;
}

int Simulator::configure_fpga(Handle& h, const char* path) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int result = configure(h, path, static_cast<bool>(f));
    trace(h, "ConfigureFPGA %s -> %d%s", quoted(path).c_str(), result, f.mark());
    return result;
}

int Simulator::configure(Handle& h, const char* path, bool faulted) {
    if (!h.board) return result_failed;
    Board& board = *h.board;
    // Enough of the file for a bitfile's header.
    const auto head = read_head(path, 4096);
    if (!head) return result_file_error;
    if (board.stalls("ConfigureFPGA")) {
        board.unload();
        return board.stall_out();
    }
    std::this_thread::sleep_for(milliseconds(board.config.timing.configure_ms));
    // An empty file, or a bitfile for another FPGA, never raises DONE.
    const auto part = bitfile_part(*head);
    if (head->empty() || (part && !board.config.fpga.empty() && *part != board.config.fpga)) {
        board.unload();
        return result_done_not_high;
    }
    if (faulted) {
        board.unload();
        return result_failed;
    }
    if (board.config.faults.configure_result != 0) {
        board.unload();
        return board.config.faults.configure_result;
    }
    board.load();
    return 0;
}

int Simulator::is_frontpanel_enabled(Handle& h) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int enabled = h.board && h.board->design_loaded && !f ? h.board->config.faults.frontpanel_enabled : 0;
    trace(h, "IsFrontPanelEnabled -> %d%s", enabled, f.mark());
    return enabled;
}

int Simulator::set_wire_in_value(Handle& h, int ep, unsigned long value, unsigned long mask) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int result = h.board && !is_wire_in(ep) ? result_invalid_endpoint : result_failed;
    if (h.board && is_wire_in(ep) && !f) {
        auto& staged = h.staged[static_cast<std::size_t>(ep)];
        staged = static_cast<std::uint32_t>((staged & ~mask) | (value & mask));
        result = 0;
    }
    trace(h, "SetWireInValue 0x%02x 0x%08lx 0x%08lx -> %d%s", static_cast<unsigned>(ep), value, mask, result, f.mark());
    return result;
}

int Simulator::update_wire_ins(Handle& h) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int result = result_failed;
    if (h.board && h.board->stalls("UpdateWireIns")) {
        result = h.board->stall_out();  // the board keeps its earlier wire-ins
    } else if (h.board && h.board->design_loaded && !f) {
        h.board->wire_ins = h.staged;
        result = 0;
    }
    trace(h, "UpdateWireIns -> %d%s", result, f.mark());
    return result;
}

int Simulator::update_wire_outs(Handle& h) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int result = result_failed;
    // A fault either fails the transfer or takes a snapshot whose status reads busy or
    // error, or whose write result reads failed. A refresh that fails or stalls leaves
    // the snapshot as it was.
    enum Form : unsigned { failed, busy, error, write_failed, forms };
    Form form = f ? static_cast<Form>(f.form(forms)) : forms;
    if (h.board) settle(*h.board);
    if (h.board && h.board->stalls("UpdateWireOuts")) {
        result = h.board->stall_out();
    } else if (h.board && h.board->design_loaded && form != failed) {
        for (int ep = 0x20; ep < 0x40; ++ep) h.snapshot[static_cast<std::size_t>(ep - 0x20)] = h.board->wire_out(ep);
        if (form == busy) h.snapshot[reg::endpoint::status - 0x20] = reg::status_bit::busy;
        if (form == error) h.snapshot[reg::endpoint::status - 0x20] = reg::status_bit::error;
        if (form == write_failed) h.snapshot[reg::endpoint::write_result - 0x20] = 1;
        result = 0;
    }
    trace(h, "UpdateWireOuts -> %d%s", result, f.mark());
    return result;
}

unsigned long Simulator::wire_out_value(Handle& h, int ep) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    unsigned long value = h.board && is_wire_out(ep) ? h.snapshot[static_cast<std::size_t>(ep - 0x20)] : 0;
    // A fault reads the status as busy or error, the write result as failed, any other
    // word as 0.
    if (f)
        value = ep == reg::endpoint::status         ? (f.form(2) ? reg::status_bit::error : reg::status_bit::busy)
                : ep == reg::endpoint::write_result ? 1
                                                    : 0;
    trace(h, "GetWireOutValue 0x%02x -> 0x%08lx%s", static_cast<unsigned>(ep), value, f.mark());
    return value;
}

int Simulator::activate_trigger_in(Handle& h, int ep, int bit) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    int result = h.board && !is_trigger_in(ep) ? result_invalid_endpoint : result_failed;
    if (h.board) settle(*h.board);
    if (h.board && h.board->stalls("ActivateTriggerIn")) {
        result = h.board->stall_out();  // the trigger is lost
    } else if (h.board && h.board->design_loaded && is_trigger_in(ep) && bit >= 0 && bit < 32) {
        Board& board = *h.board;
        bool commit =
            ep == reg::endpoint::trigger && bit == reg::trigger_bit::commit && board.pending == Board::Step::write;
        if (!f) {
            if (ep == reg::endpoint::trigger) trigger_mcu(board, bit);
            result = 0;
        } else if (commit && f.form(2) == 1) {
            // The trigger arrives, the board refuses the write.
            board.pending = Board::Step::none;
            board.started_write.clear();
            board.write_result = 1;
            board.begin(Board::Phase::working);
            result = 0;
        }
        // Otherwise the trigger is lost: nothing happens on the board.
    }
    trace(h, "ActivateTriggerIn 0x%02x %d -> %d%s", static_cast<unsigned>(ep), bit, result, f.mark());
    return result;
}

void Simulator::trigger_mcu(Board& board, int bit) {
    const int ack_ms = board.config.timing.ack_ms;
    if (ack_ms == 0) return take_trigger(board, bit, board.wire_ins, Clock::now());
    // The MCU takes it later; until it has taken every trigger, the status word keeps the
    // value it had.
    if (board.untaken.empty()) board.held_status = board.status();
    board.untaken.push_back({Clock::now() + milliseconds(ack_ms), bit, board.wire_ins});
}

void Simulator::settle(Board& board) {
    while (!board.untaken.empty() && board.untaken.front().due <= Clock::now()) {
        const auto trigger = board.untaken.front();
        board.untaken.pop_front();
        take_trigger(board, trigger.bit, trigger.wire_ins, trigger.due);
    }
}

void Simulator::take_trigger(Board& board, int bit, const std::array<std::uint32_t, 32>& wire_ins,
                             Clock::time_point when) {
    using Step = Board::Step;
    Step pending = std::exchange(board.pending, Step::none);
    if (bit == reg::trigger_bit::start && (wire_ins[reg::endpoint::write_control] & reg::write_select)) {
        board.pending = Step::write;
        board.started_write = board.last_pipe_in;
    } else if (bit == reg::trigger_bit::start && wire_ins[reg::endpoint::write_control] == 0 &&
               !(wire_ins[reg::endpoint::read_control] & reg::read_select)) {
        board.pipe_out = reg::reverse_words(board.area);
        board.pipe_out_taken = 0;
        const bool damaged_by_count = board.corrupted_reads < board.config.faults.corrupt_reads;
        if (damaged_by_count) ++board.corrupted_reads;
        if (damaged_by_count || (board.config.faults.corrupt_readback && board.read_faults_apply()))
            board.pipe_out[0] ^= 0x01;
    } else if (bit == reg::trigger_bit::restart) {
        board.pending = Step::restart;
    } else if (bit == reg::trigger_bit::commit && pending == Step::restart) {
        board.begin(Board::Phase::restarted, when);
        return;
    } else if (bit == reg::trigger_bit::commit && pending == Step::write) {
        commit_write(board);
    }
    board.begin(Board::Phase::working, when);
}

void Simulator::commit_write(Board& board) {
    const std::vector<std::uint8_t>& bytes = board.started_write;
    if (board.config.faults.write_result != 0) {
        board.write_result = board.config.faults.write_result;
    } else if (bytes.size() != reg::config_area_size) {
        board.write_result = 1;
    } else {
        auto area = reg::reverse_words(bytes);
        // The damage of a failing flash: the board reports success, the area differs.
        if (board.corrupted_writes < board.config.faults.corrupt_writes) {
            area[0] ^= 0x01;
            ++board.corrupted_writes;
        }
        // A write that cannot be kept is reported as failed rather than lost later.
        if (state_ && !state_->save(board.config.serial, area)) {
            board.write_result = 1;
        } else {
            board.area = std::move(area);
            board.write_result = 0;
        }
    }
    board.started_write.clear();
}

long Simulator::write_to_pipe_in(Handle& h, int ep, long length, const unsigned char* data) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    long count = pipe_in(h, ep, std::nullopt, length, data, f);
    trace(h, "WriteToPipeIn 0x%02x %ld -> %ld%s", static_cast<unsigned>(ep), length, count, f.mark());
    return count;
}

long Simulator::write_to_block_pipe_in(Handle& h, int ep, int block_size, long length, const unsigned char* data) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    long count = pipe_in(h, ep, block_size, length, data, f);
    trace(h, "WriteToBlockPipeIn 0x%02x %d %ld -> %ld%s", static_cast<unsigned>(ep), block_size, length, count,
          f.mark());
    return count;
}

long Simulator::read_from_pipe_out(Handle& h, int ep, long length, unsigned char* data) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    long count = pipe_out(h, ep, std::nullopt, length, data, f);
    trace(h, "ReadFromPipeOut 0x%02x %ld -> %ld%s", static_cast<unsigned>(ep), length, count, f.mark());
    return count;
}

long Simulator::read_from_block_pipe_out(Handle& h, int ep, int block_size, long length, unsigned char* data) {
    std::lock_guard lock(h.mutex);
    auto board_lock = h.lock_board();
    Fault f = draw(h);
    long count = pipe_out(h, ep, block_size, length, data, f);
    trace(h, "ReadFromBlockPipeOut 0x%02x %d %ld -> %ld%s", static_cast<unsigned>(ep), block_size, length, count,
          f.mark());
    return count;
}

namespace {

// Why a pipe call on the board goes nowhere: no design, an endpoint the design does not
// have, a design without FrontPanel, a length or block size the interface refuses; 0 when
// it may go.
int refuse_pipe(const Board* board, int ep, int design_ep, std::optional<int> block_size, long length,
                const void* data) {
    if (!board || !board->design_loaded) return result_failed;
    if (ep != design_ep) return result_invalid_endpoint;
    if (board->config.faults.frontpanel_enabled != 1) return result_unsupported_feature;
    return check_transfer(board->config.interface, block_size, length, data);
}

}  // namespace

long Simulator::pipe_in(Handle& h, int ep, std::optional<int> block_size, long length, const unsigned char* data,
                        const Fault& fault) {
    Board* board = h.board;
    if (int refused = refuse_pipe(board, ep, reg::endpoint::pipe_in, block_size, length, data)) return refused;
    if (board->stalls(block_size ? "WriteToBlockPipeIn" : "WriteToPipeIn")) return board->stall_out();
    const Faults& faults = board->config.faults;
    if (block_size) ++board->reads_begun;
    bool short_answer = block_size ? faults.block_pipe_in_short && board->read_faults_apply() : faults.pipe_in_short;
    long count = fault ? short_count(fault, length) : short_answer ? length - 1 : length;
    // The MCU writes what came through the plain pipe; the block pipe only carries filler.
    if (!block_size) board->last_pipe_in.assign(data, data + std::max(count, 0L));
    return count;
}

long Simulator::pipe_out(Handle& h, int ep, std::optional<int> block_size, long length, unsigned char* data,
                         const Fault& fault) {
    Board* board = h.board;
    if (int refused = refuse_pipe(board, ep, reg::endpoint::pipe_out, block_size, length, data)) return refused;
    settle(*board);
    if (board->stalls(block_size ? "ReadFromBlockPipeOut" : "ReadFromPipeOut")) return board->stall_out();
    // A fault cuts the transfer short or inverts one byte of what it delivers.
    bool flip = fault && fault.form(2) == 1 && length > 0;
    long count = fault && !flip                                                      ? short_count(fault, length)
                 : board->config.faults.pipe_out_short && board->read_faults_apply() ? length - 1
                                                                                     : length;
    if (count <= 0) return count;
    auto n = static_cast<std::size_t>(count);
    if (board->pipe_out_taken >= board->pipe_out.size()) board->pipe_out_taken = 0;  // what it held before
    std::size_t available = std::min(n, board->pipe_out.size() - board->pipe_out_taken);
    std::copy_n(board->pipe_out.begin() + static_cast<long>(board->pipe_out_taken), available, data);
    std::fill(data + available, data + n, 0);
    board->pipe_out_taken += available;
    if (flip) data[fault.below(count)] ^= 0xFF;
    return count;
}

bool Simulator::set_chaos(const std::string& serial, std::optional<Chaos> chaos) {
    for (auto& board : boards_) {
        if (board->config.serial != serial) continue;
        std::lock_guard lock(board->chaos_mutex);
        board->chaos = chaos;
        board->chaos_state = chaos ? chaos->seed : 0;
        return true;
    }
    return false;
}

}  // namespace fpsim
