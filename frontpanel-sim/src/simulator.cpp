#include "simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// Block transfers move whole blocks only.
bool valid_transfer(std::optional<int> block_size, long length, const void* data) {
    if (length < 0 || (length > 0 && !data)) return false;
    return !block_size || (*block_size > 0 && length % *block_size == 0);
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
    std::vector<std::uint8_t> area;  // the config area, in record byte order
    Handle* owner = nullptr;         // guarded by Simulator::owners_mutex_

    // FPGA and MCU state below: touched only through the owning handle.
    bool design_loaded = false;
    std::array<std::uint32_t, 32> wire_ins{};
    std::vector<std::uint8_t> last_pipe_in;  // bytes of the latest plain pipe-in transfer
    std::vector<std::uint8_t> pipe_out;      // bytes waiting in the pipe-out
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

    void unload() {
        design_loaded = false;
        wire_ins = {};
        last_pipe_in.clear();
        pipe_out.clear();
        pending = Step::none;
        started_write.clear();
    }

    void load() {
        unload();
        design_loaded = true;
        write_result = 0;
        begin(Phase::booting);
    }

    void begin(Phase p) {
        phase = p;
        phase_start = Clock::now();
    }

    std::uint32_t status() const {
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

Simulator::Simulator(Config config) : trace_(config.trace), trace_pid_(config.trace_pid) {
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
    h.board->owner = nullptr;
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
        if (board.owner) return result_failed;  // held by another handle, as a USB claim would be
        // Other processes that share the state file share the boards: one of them holds it.
        if (state_) {
            h.claim = state_->claim(board.config.serial);
            if (h.claim == StateFile::claim_held) return result_failed;
        }
        board.owner = &h;
    }
    h.board = &board;
    h.staged = {};
    h.snapshot = {};
    if (state_)
        if (auto saved = state_->load(board.config.serial)) board.area = std::move(*saved);
    return 0;
}

int Simulator::reset_fpga(Handle& h) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int result = result_failed;
    if (h.board && !f) {
        h.board->unload();
        result = 0;
    }
    trace(h, "ResetFPGA -> %d%s", result, f.mark());
    return result;
}

int Simulator::configure_fpga(Handle& h, const char* path) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int result = configure(h, path, static_cast<bool>(f));
    trace(h, "ConfigureFPGA %s -> %d%s", quoted(path).c_str(), result, f.mark());
    return result;
}

int Simulator::configure(Handle& h, const char* path, bool faulted) {
    if (!h.board) return result_failed;
    Board& board = *h.board;
    if (!is_readable_file(path)) return result_file_error;
    std::this_thread::sleep_for(milliseconds(board.config.timing.configure_ms));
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
    Fault f = draw(h);
    int enabled = h.board && h.board->design_loaded && !f ? h.board->config.faults.frontpanel_enabled : 0;
    trace(h, "IsFrontPanelEnabled -> %d%s", enabled, f.mark());
    return enabled;
}

int Simulator::set_wire_in_value(Handle& h, int ep, unsigned long value, unsigned long mask) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int result = result_failed;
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
    Fault f = draw(h);
    int result = result_failed;
    if (h.board && h.board->design_loaded && !f) {
        h.board->wire_ins = h.staged;
        result = 0;
    }
    trace(h, "UpdateWireIns -> %d%s", result, f.mark());
    return result;
}

int Simulator::update_wire_outs(Handle& h) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    int result = result_failed;
    h.snapshot = {};
    // A fault either fails the transfer (an empty snapshot) or takes a snapshot whose
    // status reads busy or error, or whose write result reads failed.
    enum Form : unsigned { failed, busy, error, write_failed, forms };
    Form form = f ? static_cast<Form>(f.form(forms)) : forms;
    if (h.board && h.board->design_loaded && form != failed) {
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
    Fault f = draw(h);
    int result = result_failed;
    if (h.board && h.board->design_loaded && is_trigger_in(ep) && bit >= 0 && bit < 32) {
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
    using Step = Board::Step;
    Step pending = std::exchange(board.pending, Step::none);
    if (bit == reg::trigger_bit::start && (board.wire_ins[reg::endpoint::write_control] & reg::write_select)) {
        board.pending = Step::write;
        board.started_write = board.last_pipe_in;
    } else if (bit == reg::trigger_bit::start && board.wire_ins[reg::endpoint::write_control] == 0 &&
               !(board.wire_ins[reg::endpoint::read_control] & reg::read_select)) {
        board.pipe_out = reg::reverse_words(board.area);
        const bool damaged_by_count = board.corrupted_reads < board.config.faults.corrupt_reads;
        if (damaged_by_count) ++board.corrupted_reads;
        if (damaged_by_count || (board.config.faults.corrupt_readback && board.read_faults_apply()))
            board.pipe_out[0] ^= 0x01;
    } else if (bit == reg::trigger_bit::restart) {
        board.pending = Step::restart;
    } else if (bit == reg::trigger_bit::commit && pending == Step::restart) {
        board.begin(Board::Phase::restarted);
        return;
    } else if (bit == reg::trigger_bit::commit && pending == Step::write) {
        commit_write(board);
    }
    board.begin(Board::Phase::working);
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
    Fault f = draw(h);
    long count = pipe_in(h, ep, std::nullopt, length, data, f);
    trace(h, "WriteToPipeIn 0x%02x %ld -> %ld%s", static_cast<unsigned>(ep), length, count, f.mark());
    return count;
}

long Simulator::write_to_block_pipe_in(Handle& h, int ep, int block_size, long length, const unsigned char* data) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    long count = pipe_in(h, ep, block_size, length, data, f);
    trace(h, "WriteToBlockPipeIn 0x%02x %d %ld -> %ld%s", static_cast<unsigned>(ep), block_size, length, count,
          f.mark());
    return count;
}

long Simulator::read_from_pipe_out(Handle& h, int ep, long length, unsigned char* data) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    long count = pipe_out(h, ep, std::nullopt, length, data, f);
    trace(h, "ReadFromPipeOut 0x%02x %ld -> %ld%s", static_cast<unsigned>(ep), length, count, f.mark());
    return count;
}

long Simulator::read_from_block_pipe_out(Handle& h, int ep, int block_size, long length, unsigned char* data) {
    std::lock_guard lock(h.mutex);
    Fault f = draw(h);
    long count = pipe_out(h, ep, block_size, length, data, f);
    trace(h, "ReadFromBlockPipeOut 0x%02x %d %ld -> %ld%s", static_cast<unsigned>(ep), block_size, length, count,
          f.mark());
    return count;
}

long Simulator::pipe_in(Handle& h, int ep, std::optional<int> block_size, long length, const unsigned char* data,
                        const Fault& fault) {
    Board* board = h.board;
    if (!board || !board->design_loaded || ep != reg::endpoint::pipe_in || !valid_transfer(block_size, length, data))
        return result_failed;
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
    if (!board || !board->design_loaded || ep != reg::endpoint::pipe_out || !valid_transfer(block_size, length, data))
        return result_failed;
    // A fault cuts the transfer short or inverts one byte of what it delivers.
    bool flip = fault && fault.form(2) == 1 && length > 0;
    long count = fault && !flip                                                      ? short_count(fault, length)
                 : board->config.faults.pipe_out_short && board->read_faults_apply() ? length - 1
                                                                                     : length;
    if (count <= 0) return count;
    auto n = static_cast<std::size_t>(count);
    std::size_t available = std::min(n, board->pipe_out.size());
    std::copy_n(board->pipe_out.begin(), available, data);
    std::fill(data + available, data + n, 0);
    board->pipe_out.erase(board->pipe_out.begin(), board->pipe_out.begin() + static_cast<long>(available));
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
