// The steps of one operation told to its observer, each with the fraction of the whole
// operation done when it begins. The fractions are weighted by how long each step
// typically takes on a real board (tracker.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>

#include <uvix/progress.h>

namespace uvix {

// Finished at 1, failed at the fraction of the step it failed in. Without an observer it
// tells nothing and costs nothing.
class Tracker {
public:
    Tracker(const Observer& observer, std::initializer_list<Step> steps);

    void begin(Step step);
    // A hook for OkDevice and the board's opening, or none without an observer.
    std::function<void(Step)> hook();
    void end(bool ok);

private:
    void tell(const Progress& progress);

    const Observer& observer_;
    std::array<Step, 8> steps_{};
    std::size_t count_ = 0;
    double total_ = 0;
    double fraction_ = 0;
};

}  // namespace uvix
