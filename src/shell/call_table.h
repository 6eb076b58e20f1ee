// The page's calls, as one table of name -> handler that the bridge looks every call up in
// once. Each row says where it runs: on a worker of the shared pool (most rows: they may
// block), or on the window thread (rows that show something and answer later).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::shell {

// What the shell knows at run time and hands to every handler.
struct App {
    std::string product_name;
    std::string version;
    std::optional<std::string> resource_dir;
    // Where events for the page go; set by the shell, empty where there is no page.
    std::function<void(nlohmann::json)> events = {};
    // Gives the main window and its page the keyboard focus back (a box the page showed
    // has closed); set by the shell, window thread only.
    std::function<void()> return_focus = {};
    // Worked out once at start-up: the state folder of the backups and the journal, the
    // folder of the boards' lock files, and the user's Downloads folder (nothing when none
    // is configured).
    std::filesystem::path state_folder = {};
    std::filesystem::path lock_folder = "/run/lock";
    std::optional<std::string> download_dir = {};

    // Sends an event to the page, from any thread (shell/events.h: when it arrives).
    void emit(nlohmann::json event) const {
        if (events) events(std::move(event));
    }
};

// One call's answer: its JSON text when resolved, else the rejection text.
struct Answer {
    bool resolved;
    std::string text;
};

// The one answer of a call handled on the window thread. Any thread may give it; it
// reaches the page on the window thread, from the loop. A Reply dropped unanswered
// rejects, so every call is answered exactly once.
class Reply {
public:
    struct Pending;
    explicit Reply(Pending* pending) : pending_(pending) {}
    Reply(Reply&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
    Reply& operator=(Reply&&) = delete;
    ~Reply();

    void send(Answer answer);
    void resolve(std::string json) { send({true, std::move(json)}); }
    void reject(std::string message) { send({false, std::move(message)}); }

private:
    Pending* pending_;
};

// Runs on a worker thread and returns the answer; `args` is always an object.
using WorkerHandler = std::function<Answer(const App&, const nlohmann::json& args)>;
// Runs on the window thread, must return at once, and answers through `reply`.
using WindowHandler = std::function<void(const App&, const nlohmann::json& args, Reply reply)>;

struct CallRow {
    std::string name;
    std::variant<WorkerHandler, WindowHandler> handler;
};

class CallTable {
public:
    CallTable() = default;
    CallTable(std::vector<CallRow> rows);

    // A name that is already a row is a mistake of the program: std::logic_error.
    CallTable& add(CallRow row);
    CallTable& add(CallTable rows);

    // The row of exactly this name (no case folding, no trimming), or null.
    const CallRow* find(std::string_view name) const;

private:
    std::vector<CallRow> rows_;  // a handful: looked through in order
};

// The rejection of a name that is no row.
std::string not_found(std::string_view name);

// A call answered on the calling thread, as the bridge would answer it: the rejection of
// a name that is no row, else the worker row's answer. For worker rows only (tests, fuzz
// targets); a window row is std::logic_error.
Answer answer_here(const CallTable& table, const App& app, std::string_view name, const nlohmann::json& args);

// A call's argument as read: its value, or the rejection that refuses the call.
template <typename T>
class Arg {
public:
    Arg(T value) : value_(std::move(value)) {}
    static Arg rejected(std::string rejection) {
        Arg arg;
        arg.rejection_ = std::move(rejection);
        return arg;
    }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    // Why the call is refused, when there is no value.
    Answer rejection() const { return {false, rejection_}; }

private:
    Arg() = default;
    std::optional<T> value_;
    std::string rejection_;
};

// The string argument `key` of call `name`, or the rejection "invalid args `key` for
// command `name`: ..." when it is missing or not a string.
Arg<std::string> string_arg(const nlohmann::json& args, const std::string& key, std::string_view name);

// The optional string argument `key`: nothing when it is absent, and nothing when it is
// not a string, like a key the call does not list.
std::optional<std::string> optional_string_arg(const nlohmann::json& args, const std::string& key);

}  // namespace velkor::shell
