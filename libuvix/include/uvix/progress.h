// The steps of a device operation as it runs, for a caller that shows its progress.
#pragma once

#include <functional>
#include <string_view>

namespace uvix {

enum class Step { opening, loading, waiting, reading, backing_up, writing, verifying, restarting, finished, failed };

constexpr std::string_view step_name(Step step) {
    switch (step) {
        case Step::opening:
            return "opening";
        case Step::loading:
            return "loading";
        case Step::waiting:
            return "waiting";
        case Step::reading:
            return "reading";
        case Step::backing_up:
            return "backing_up";
        case Step::writing:
            return "writing";
        case Step::verifying:
            return "verifying";
        case Step::restarting:
            return "restarting";
        case Step::finished:
            return "finished";
        case Step::failed:
            return "failed";
    }
    return "failed";
}

// A step as it begins, with the fraction of the whole operation done by then (0 to 1).
struct Progress {
    Step step;
    double fraction;
};

// Called on the operation's own thread, once per step; what it throws is ignored.
using Observer = std::function<void(const Progress&)>;

}  // namespace uvix
