#pragma once

#include <chrono>

namespace greetline::systest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A point in time that every wait of the harness gives up at.
class Deadline {
public:
    explicit Deadline(Clock::duration budget) : end_(Clock::now() + budget) {}

    [[nodiscard]] bool passed() const { return Clock::now() >= end_; }

    // Milliseconds left, for poll(2); 0 once passed.
    [[nodiscard]] int pollMillis() const;

private:
    Clock::time_point end_;
};

// Default budget of one wait: generous, because sanitizer builds start slowly
// and the machine may be shared, yet short enough that a hung case fails fast.
inline constexpr Clock::duration kWaitBudget = 10s;

}  // namespace greetline::systest
