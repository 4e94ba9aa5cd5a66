#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace greetline::load {

// Latencies of the connections completed inside the measured interval.
class LatencyRecorder {
public:
    void reserve(std::size_t count) { samples_.reserve(count); }
    void add(std::uint64_t nanoseconds) { samples_.push_back(nanoseconds); }
    std::size_t count() const noexcept { return samples_.size(); }
    // Nearest-rank percentile in microseconds; 0 when nothing was recorded.
    double percentileMicroseconds(double fraction);
    double maxMicroseconds() const;

private:
    std::vector<std::uint64_t> samples_;
};

// Failures by kind ("connect_ECONNREFUSED", "bad_reply", "timeout", ...).
class ErrorCounts {
public:
    void add(const std::string& kind) { ++counts_[kind]; }
    long total() const;
    const std::map<std::string, long>& byKind() const noexcept { return counts_; }

private:
    std::map<std::string, long> counts_;
};

// "ECONNRESET" for ECONNRESET, "errno_N" where the C library has no name.
std::string errnoName(int error);

}  // namespace greetline::load
