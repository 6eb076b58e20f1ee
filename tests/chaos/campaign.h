// The chaos campaign: three simulated boards that fault at random, several workers
// issuing random device operations on them, and the checks that run afterwards on what
// the simulator traced and kept and on every answer the workers got.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <uvix/operations.h>

namespace chaos {

// The run's seed and number of operations: CHAOS_SEED and CHAOS_OPS when set.
struct Settings {
    std::uint64_t seed = 0;
    long ops = 0;
};
Settings settings_from_environment(std::uint64_t default_seed, long default_ops);

// One simulated board: its FPGA serial, its listing record when it is read without a
// fault, and its config area before the campaign (1056 lower-case hex digits).
struct BoardSpec {
    std::string serial;
    std::uint32_t device_serial = 0;
    std::uint32_t capability_word = 0;
    uvix::UVIXInfo record;
    std::string original;
};
const std::vector<BoardSpec>& boards();

enum class LicenceKind {
    valid,         // 528 bytes
    bad_hex,       // a group without a hex digit: refused before a board is touched
    short_record,  // 527 bytes
    long_record,   // 532 bytes, whose first 528 are no other licence's record
};
struct Licence {
    std::string name;  // its file name
    LicenceKind kind;
    std::string text;    // the file's content
    std::string record;  // valid ones: the record as the board holds it, lower-case hex
};
const std::vector<Licence>& licences();

// The config of the boards: trace and state files, chaos at `rate` from `seed` (each
// board its own stream), no timing.
nlohmann::json config(const std::filesystem::path& dir, std::uint64_t seed, double rate, bool trace_pid);

// A folder with the config (named by FRONTPANEL_SIM_CONFIG while the bench lives), a
// resources folder with a stand-in bitfile, the licence files, and the user's state
// folder (XDG_STATE_HOME).
class Bench {
public:
    Bench(std::uint64_t seed, double rate, bool trace_pid);
    ~Bench();

    double rate() const { return rate_; }
    bool trace_pid() const { return trace_pid_; }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    std::filesystem::path dir() const { return dir_; }
    std::string resources() const { return (dir_ / "resources").string(); }
    std::string licence_file(const Licence& l) const { return (dir_ / "licences" / l.name).string(); }
    std::filesystem::path trace_path() const { return dir_ / "trace.log"; }
    std::filesystem::path state_path() const { return dir_ / "state.json"; }
    std::filesystem::path state_home() const { return dir_ / "state-home"; }
    // The boards' lock files of this campaign's threads and processes alone.
    std::filesystem::path lock_folder() const { return dir_ / "locks"; }

    // A config of the same boards, trace and state file whose chaos streams start from
    // `seed`: a process of its own draws its own faults (each process's streams start
    // from the config's seeds, so processes on one config would all fault alike).
    std::string config_with_seed(std::uint64_t seed, long n) const;

    std::vector<std::string> trace() const;
    nlohmann::json state() const;  // an empty object when the simulator saved nothing

    // Keep the folder for a look after a failed run.
    void keep() { keep_ = true; }

private:
    std::filesystem::path dir_;
    double rate_;
    bool trace_pid_;
    bool keep_ = false;
};

enum class Op { list, upload, read, restore };
const char* op_name(Op op);

// What one operation was asked and answered.
struct Answer {
    Answer() = default;
    Answer(Op o, std::string s, int l, std::string t = "", std::vector<uvix::UVIXInfo> records = {})
        : op(o), serial(std::move(s)), licence(l), text(std::move(t)), listing(std::move(records)) {}

    Op op = Op::read;
    std::string serial;  // "" asks for the first board
    int licence = -1;    // upload: index in licences()
    std::string text;    // upload, read and restore: the answer
    std::vector<uvix::UVIXInfo> listing;
    std::string worker;  // for messages: which thread or process asked
    // upload by uvix-license: the file was refused before any board was opened (status 2);
    // `text` is its message. Nothing is written or journalled.
    bool refused = false;
};

// The invariants' counts and what broke them.
struct Figures {
    long trace_lines = 0;
    long faults = 0;         // trace lines marked " [chaos]"
    long handles = 0;        // constructed
    long destructed = 0;     // of those, destructed
    long opens = 0;          // successful OpenBySerial
    long overlaps = 0;       // of those, while another handle held the board
    long configured = 0;     // handles whose ConfigureFPGA succeeded
    long reset = 0;          // of those, with a ResetFPGA after it before the Destruct
    long released = 0;       // of those, whose construction failed after it: Destruct alone
    long failed_resets = 0;  // of those resets, how many the board refused
    long answers = 0;
    long listed_records = 0;
    long listed_unknown = 0;
    long listed_misread = 0;                   // a board's own serial with wrong identity words
    long read_damaged = 0;                     // downloads answering a record with one byte inverted in transit
    std::map<std::string, long> texts;         // answers by text (records as "record of ...")
    std::map<std::string, std::string> areas;  // board -> what its area holds
    long journal_entries = 0;
    long journal_skipped = 0;  // lines that are not whole entries
    long journal_folded = 0;   // start lines folded into their operation's closing line
    long journal_hashes = 0;   // boards whose last entry that read the area was compared with it
    long backups = 0;          // files in backups/, each whole and a record its board held
    std::vector<std::string> violations;
};

// The device operations' messages that an answer may be (under chaos FPGA configuration
// fails with -1 only).
const std::vector<std::string>& known_messages();

// Every Construct has its Destruct, every handle whose ConfigureFPGA succeeded had a
// ResetFPGA after it before its Destruct, no board is opened while another handle holds
// it, and no call is made on a handle that is not live. The handle of a line is its first
// word (with the process id when the trace names it).
void check_trace(const std::vector<std::string>& lines, Figures& figures);

// Each answer is one its operation may give: an upload "" or a message ("Invalid File
// Content" exactly for a licence that is not hex, never "" for one of a wrong length), a
// read one of the records the board may hold or a message, a listing the boards in their
// order, each as its record or as Unknown (or, counted apart, as a UVIX type with
// identity words that a fault changed).
void check_answers(const std::vector<Answer>& answers, Figures& figures);

// Each board's area (in the state file; the original when it has no entry) is its
// original or the record of a valid licence that was uploaded to it.
void check_areas(const nlohmann::json& state, const std::vector<Answer>& answers, Figures& figures);

// The journal and the backups in `state_dir` (the application's state folder): every
// line is a whole entry, one per upload (program), read (download) and restore, with the
// answers' results; each board's last entry that read the area holds the area's hash;
// every backup is named by an entry, whole, and a record that its board may have held.
void check_journal(const std::filesystem::path& state_dir, const nlohmann::json& state,
                   const std::vector<Answer>& answers, Figures& figures);

// The figures as lines for the log; the violations last.
std::string report(const std::string& part, const Settings& settings, long operations, const Figures& figures,
                   double seconds);

}  // namespace chaos
