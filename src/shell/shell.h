// The desktop shell: one GTK window with a web view showing the embedded page, the
// page's calls and their answers, and a pool of worker threads for the work they start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "shell/assets.h"

namespace velkor::shell {

// The one answer of a page call. Any thread may give it; it reaches the page on the window
// thread. A call dropped unanswered is rejected, so every call is answered exactly once.
class Reply {
public:
    struct Pending;
    explicit Reply(Pending* pending) : pending_(pending) {}
    Reply(Reply&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
    Reply& operator=(Reply&&) = delete;
    ~Reply();

    void resolve(std::string json);  // the answer's JSON text
    void reject(std::string message);

private:
    void send(bool resolved, std::string text);
    Pending* pending_;
};

struct Call {
    std::string name;
    nlohmann::json args;  // an object
    Reply reply;
};

// What the shell knows at run time and hands to the handlers.
struct App {
    std::string product_name;
    std::string version;
    std::optional<std::string> resource_dir;
};

// A piece of work for the shared pool of worker threads.
struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
};
void spawn_work(std::unique_ptr<Work> work);

// Runs `work` (any callable, move-only ones too) on a worker thread of the shared pool.
template <typename F>
void spawn(F work) {
    struct Callable final : Work {
        explicit Callable(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    spawn_work(std::make_unique<Callable>(std::move(work)));
}

class Builder {
public:
    // Receives every page call that is not a host operation; runs on the window thread
    // and must return at once.
    Builder& invoke_handler(std::function<void(const App&, Call)> handler);
    // Runs once, after the window is created and before the event loop starts.
    Builder& setup(std::function<bool(const App&)> hook);
    // Starts the application and exits the process when its window closes; returns the
    // exit status only when the shell could not start.
    // `icon` makes the default window icon; it is called once the page has loaded, off
    // the path to the first frame and the page's first calls.
    int run(const AppConfig& config, const AssetTable& assets, GdkPixbuf* (*icon)());

private:
    std::function<void(const App&, Call)> handler_;
    std::function<bool(const App&)> setup_;
};

}  // namespace velkor::shell
