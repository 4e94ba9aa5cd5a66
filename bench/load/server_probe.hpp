#pragma once

#include <cstdint>
#include <vector>

namespace greetline::load {

// Reads what the server processes spent, from /proc, so the figures cover
// exactly the interval the load generator measures.
class ServerProbe {
public:
    explicit ServerProbe(std::vector<int> pids) : pids_{std::move(pids)} {}

    bool enabled() const noexcept { return !pids_.empty(); }

    // utime + stime of every thread of every process, in microseconds;
    // negative when a process could not be read.
    double cpuMicroseconds() const;

    // Starts a fresh peak-RSS window (VmHWM) for every process.
    bool resetPeakRss() const;

    // Sum of VmHWM over the processes, in KiB; negative on failure.
    long peakRssKib() const;

private:
    std::vector<int> pids_;
};

}  // namespace greetline::load
