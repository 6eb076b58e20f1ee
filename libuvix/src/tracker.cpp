#include <uvix/tracker.h>

namespace uvix {

namespace {

// How long each step typically takes on a real board, in milliseconds, as the weights
// of the fractions the observer hears. They follow the protocol's own waits: the
// enumeration and OpenBySerial (~100 ms), ConfigureFPGA of the bitfile over USB 2 (~1 s),
// the MCU coming idle after configuration (~300 ms; at worst the 3 s timeout), one
// transfer of the area with one MCU busy period for a read (~150 ms: the backup, the
// download's read and the verification each), a write with its mandated 500 ms pause
// and two MCU waits (~700 ms), and the MCU restart (~150 ms).
constexpr double typical_ms(Step step) {
    switch (step) {
        case Step::opening:
            return 100;
        case Step::loading:
            return 1000;
        case Step::waiting:
            return 300;
        case Step::reading:
        case Step::backing_up:
        case Step::verifying:
            return 150;
        case Step::writing:
            return 700;
        case Step::restarting:
            return 150;
        case Step::finished:
        case Step::failed:
            return 0;
    }
    return 0;
}

}  // namespace

Tracker::Tracker(const Observer& observer, std::initializer_list<Step> steps) : observer_(observer) {
    for (Step s : steps) {
        steps_[count_++] = s;
        total_ += typical_ms(s);
    }
}

void Tracker::begin(Step step) {
    if (!observer_) return;
    double done = 0;
    for (std::size_t i = 0; i < count_ && steps_[i] != step; ++i) done += typical_ms(steps_[i]);
    fraction_ = total_ > 0 ? done / total_ : 0;
    tell({step, fraction_});
}

std::function<void(Step)> Tracker::hook() {
    if (!observer_) return {};
    return [this](Step step) { begin(step); };
}

void Tracker::end(bool ok) {
    if (observer_) tell({ok ? Step::finished : Step::failed, ok ? 1.0 : fraction_});
}

void Tracker::tell(const Progress& progress) {
    try {
        observer_(progress);
    } catch (...) {
        // An observer's failure must not stop a write half-way.
    }
}

}  // namespace uvix
