#include <uvix/journal.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <uvix/backup_name.h>
#include <uvix/private_folder.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace uvix {

namespace {

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> optional_string(const json& j, const char* key) {
    const json& value = j.at(key);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// What a start line and a closing line both say: when, what, which board, from what.
// Throws nlohmann::json::exception when one of them is missing or of the wrong type.
HistoryEntry operation_of(const json& j) {
    HistoryEntry entry;
    entry.time = j.at("time").get<std::string>();
    entry.action = j.at("action").get<std::string>();
    entry.fpga_serial = j.at("fpga_serial").get<std::string>();
    entry.uvix_serial = j.at("uvix_serial").get<std::string>();
    entry.uvix_type = j.at("uvix_type").get<std::string>();
    entry.source = optional_string(j, "source");
    return entry;
}

[[noreturn]] void fail(std::string_view what, const fs::path& path) {
    throw std::runtime_error(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// The journal itself, never what a link in its place points at, and never a FIFO or a
// device (O_NONBLOCK: opening a FIFO does not wait for its other end). -1 with errno set,
// ELOOP for a link and EINVAL for a file that is not regular.
int open_journal(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

[[noreturn]] void fail_open(std::string_view what, const fs::path& path) {
    if (errno == ELOOP) throw std::runtime_error(fmt::format("{} {}: it is a symbolic link", what, path.string()));
    if (errno == EINVAL) throw std::runtime_error(fmt::format("{} {}: it is not a regular file", what, path.string()));
    fail(what, path);
}

std::mutex author_lock;
std::optional<Author> process_author;  // under author_lock

void put_author(json& j, const Author& a) {
    j["user"] = a.user;
    j["uid"] = a.uid;
    j["host"] = a.host;
    j["program"] = a.program;
    j["version"] = a.version;
    j["front_end"] = a.front_end;
}

// Throws nlohmann::json::exception for a key of the wrong type.
std::optional<Author> author_of(const json& j) {
    if (!j.contains("user") && !j.contains("uid") && !j.contains("program")) return std::nullopt;
    const auto text = [&](const char* key) { return j.contains(key) ? j.at(key).get<std::string>() : std::string(); };
    return Author{.user = text("user"),
                  .uid = j.contains("uid") ? j.at("uid").get<std::uint32_t>() : 0,
                  .host = text("host"),
                  .program = text("program"),
                  .version = text("version"),
                  .front_end = text("front_end")};
}

}  // namespace

Author this_process(std::string program, std::string version, std::string front_end) {
    Author author{.uid = static_cast<std::uint32_t>(::getuid()),
                  .program = std::move(program),
                  .version = std::move(version),
                  .front_end = std::move(front_end)};
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    author.user = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
                          found->pw_name && *found->pw_name
                      ? found->pw_name
                      : std::to_string(author.uid);
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) author.host = host;
    return author;
}

void set_journal_author(std::optional<Author> author) {
    std::lock_guard lock(author_lock);
    process_author = std::move(author);
}

std::optional<Author> journal_author() {
    std::lock_guard lock(author_lock);
    return process_author;
}

void to_json(json& j, const HistoryEntry& e) {
    j = json{{"time", e.time},
             {"action", e.action},
             {"fpga_serial", e.fpga_serial},
             {"uvix_serial", e.uvix_serial},
             {"uvix_type", e.uvix_type},
             {"source", or_null(e.source)},
             {"result", e.interrupted ? json(nullptr) : json(e.result)},
             {"backup", or_null(e.backup)},
             {"before_sha256", or_null(e.before_sha256)},
             {"after_sha256", or_null(e.after_sha256)},
             {"rolled_back", e.rolled_back ? json(*e.rolled_back) : json(nullptr)}};
    if (e.forced_over) {
        j["forced"] = true;
        j["named_board"] = *e.forced_over;
    }
    if (e.last_written) j["last_written"] = *e.last_written;
    if (e.interrupted) j["interrupted"] = true;
    if (e.author) put_author(j, *e.author);
}

void from_json(const json& j, HistoryEntry& e) {
    HistoryEntry entry = operation_of(j);
    entry.result = j.at("result").get<std::string>();
    entry.backup = optional_string(j, "backup");
    entry.before_sha256 = optional_string(j, "before_sha256");
    entry.after_sha256 = optional_string(j, "after_sha256");
    if (!j.at("rolled_back").is_null()) entry.rolled_back = j.at("rolled_back").get<bool>();
    if (j.contains("last_written")) entry.last_written = optional_string(j, "last_written");
    // Lines written before the key existed, and every Program that was not forced, have neither key.
    if (j.contains("forced") && j.at("forced").get<bool>())
        entry.forced_over = j.contains("named_board") ? j.at("named_board").get<std::string>() : std::string();
    if (entry.action != "program" && entry.action != "download" && entry.action != "restore")
        throw json::other_error::create(501, "unknown action " + entry.action, &j);
    if (j.contains("phase") || j.contains("interrupted"))
        throw json::other_error::create(501, "not a closing line", &j);
    entry.author = author_of(j);
    e = std::move(entry);
}

namespace {

constexpr std::string_view start_phase = "start";

std::string dump(const json& j) {
    // Invalid UTF-8 from outside (a serial, a file name) is replaced, never a reason to lose the line.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A start line as the entry it stands for until its closing line comes. Throws
// nlohmann::json::exception for anything else.
HistoryEntry from_start_line(const json& j) {
    if (j.at("phase").get<std::string>() != start_phase) throw json::other_error::create(501, "unknown phase", &j);
    HistoryEntry entry = operation_of(j);
    entry.backup = j.at("backup").get<std::string>();
    entry.before_sha256 = optional_string(j, "before_sha256");
    entry.interrupted = true;
    entry.author = author_of(j);
    if (entry.action != "program" && entry.action != "restore")
        throw json::other_error::create(501, "no start line for " + entry.action, &j);
    return entry;
}

// What pairs a start line with its closing line.
using OperationKey = std::tuple<std::string, std::string, std::string, std::string>;
OperationKey key_of(const HistoryEntry& e) { return {e.fpga_serial, e.action, e.time, e.backup.value_or("")}; }

}  // namespace

std::string start_line(const HistoryEntry& e) {
    json j{{"phase", start_phase},
           {"time", e.time},
           {"action", e.action},
           {"fpga_serial", e.fpga_serial},
           {"uvix_serial", e.uvix_serial},
           {"uvix_type", e.uvix_type},
           {"source", or_null(e.source)},
           {"backup", or_null(e.backup)},
           {"before_sha256", or_null(e.before_sha256)}};
    if (const auto author = e.author ? e.author : journal_author()) put_author(j, *author);
    return dump(j);
}

std::string journal_line(const HistoryEntry& e) {
    if (e.interrupted) return start_line(e);
    json j = e;
    if (!e.author)
        if (const auto author = journal_author()) put_author(j, *author);
    return dump(j);
}

JournalWriter::JournalWriter(const fs::path& state_dir)
    : path_(state_dir / history_file_name), fd_(open_journal(path_, O_RDWR | O_APPEND | O_CREAT)) {
    if (fd_ < 0) fail_open("Could not open the history", path_);
    while (::flock(fd_, LOCK_EX) != 0)
        if (errno != EINTR) {
            const int error = errno;
            ::close(fd_);
            errno = error;
            fail("Could not lock the history", path_);
        }
}

JournalWriter::~JournalWriter() { ::close(fd_); }  // also gives the lock back

void JournalWriter::append(std::string_view text) {
    std::string line = std::string(text) + "\n";
    // A line torn by an earlier crash must not swallow this one: it gets its own end.
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(fd_, &last, 1, size - 1) == 1 && last != '\n') line = "\n" + line;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Could not write the history", path_);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0) fail("Could not save the history", path_);
}

void append_history(const fs::path& state_dir, const HistoryEntry& entry) {
    JournalWriter(state_dir).append(journal_line(entry));
}

History parse_history(std::string_view text) {
    History history;
    std::vector<bool> folded;                  // by entry: a start line that a later line took over
    std::map<OperationKey, std::size_t> open;  // start lines not yet closed, by their operation
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        try {
            const json j = json::parse(line);
            if (j.is_object() && j.contains("phase")) {
                auto entry = from_start_line(j);
                // The same operation started twice: only the later start stands.
                auto [it, fresh] = open.try_emplace(key_of(entry), history.entries.size());
                if (!fresh) {
                    folded[it->second] = true;
                    it->second = history.entries.size();
                }
                history.entries.push_back(std::move(entry));
                folded.push_back(false);
            } else {
                auto entry = j.get<HistoryEntry>();
                if (entry.backup) {
                    if (auto it = open.find(key_of(entry)); it != open.end()) {
                        folded[it->second] = true;
                        open.erase(it);
                    }
                }
                history.entries.push_back(std::move(entry));
                folded.push_back(false);
            }
        } catch (const json::exception&) {
            ++history.skipped;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < history.entries.size(); ++i) {
        if (folded[i]) continue;
        if (kept != i) history.entries[kept] = std::move(history.entries[i]);
        ++kept;
    }
    history.folded = history.entries.size() - kept;
    history.entries.resize(kept);
    return history;
}

History read_history(const fs::path& state_dir) {
    const fs::path path = state_dir / history_file_name;
    const int fd = open_journal(path, O_RDONLY);
    if (fd < 0 && errno == ENOENT) return {};
    if (fd < 0) fail_open("Could not read the history", path);
    std::string contents;
    try {
        // What the journal says is offered for restore: only from a folder nobody else can change.
        require_private_folder(state_dir);
        if (std::error_code ec; fs::exists(state_dir / "backups", ec)) require_private_folder(state_dir / "backups");
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("Could not read the history", path);
            if (n == 0) break;
            contents.append(buffer, static_cast<std::size_t>(n));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    History history = parse_history(contents);
    if (history.skipped > 0)
        g_warning("Skipped %zu line(s) of %s that are not history entries", history.skipped, path.c_str());
    // The start line is written before the backup gets its name: a run killed in between
    // left no backup, and had not written the board yet.
    for (auto& entry : history.entries) {
        std::error_code ec;
        if (entry.interrupted && entry.backup &&
            (!is_backup_name(*entry.backup) ||
             !fs::is_regular_file(fs::symlink_status(state_dir / "backups" / *entry.backup, ec))))
            entry.backup.reset();
    }
    return history;
}

std::vector<HistoryEntry> interrupted_operations(const std::vector<HistoryEntry>& newest_first) {
    std::vector<HistoryEntry> answer;
    std::set<std::string> seen;
    for (const auto& entry : newest_first) {
        // Only an operation that got as far as its backup can have written the board.
        if (!entry.backup || !seen.insert(entry.fpga_serial).second) continue;
        if (entry.interrupted) answer.push_back(entry);
    }
    return answer;
}

namespace {

// One field of RFC 4180, quoted where it must be.
void csv_field(std::string& out, std::string_view text) {
    std::string value;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) value = "'";
    value += text;
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string history_csv(const std::vector<HistoryEntry>& entries) {
    std::string out =
        "time,action,fpga_serial,uvix_serial,uvix_type,source,result,backup,before_sha256,after_sha256,"
        "rolled_back,forced,named_board,last_written,interrupted,user,uid,host,program,version,front_end\r\n";
    const auto flag = [](std::optional<bool> value) { return value ? (*value ? "true" : "false") : ""; };
    for (const auto& e : entries) {
        const Author none;
        const Author& a = e.author ? *e.author : none;
        const std::string uid = e.author ? std::to_string(a.uid) : "";
        const std::string fields[] = {
            e.time,
            e.action,
            e.fpga_serial,
            e.uvix_serial,
            e.uvix_type,
            e.source.value_or(""),
            e.interrupted ? "" : e.result,
            e.backup.value_or(""),
            e.before_sha256.value_or(""),
            e.after_sha256.value_or(""),
            flag(e.rolled_back),
            e.forced_over ? "true" : "",
            e.forced_over.value_or(""),
            e.last_written.value_or(""),
            e.interrupted ? "true" : "",
            a.user,
            uid,
            a.host,
            a.program,
            a.version,
            a.front_end,
        };
        bool first = true;
        for (const auto& text : fields) {
            if (!std::exchange(first, false)) out += ',';
            csv_field(out, text);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace uvix
