/*
 * Summarises latencies kept in nanoseconds and failures counted by kind.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace greetline::load {

// Takes rank ceil(fraction * n), counted from 1: with 5 samples, 0.50 gives 2.5, so rank 3 and
// index 2. nth_element puts that sample in place in linear time on average and may reorder the
// rest, so the method is not const.
double LatencyRecorder::percentileMicroseconds(double fraction)
{
    if (samples_.empty()) {
        return 0.0;
    }
    const double rank = std::ceil(fraction * static_cast<double>(samples_.size()));
    // The rank is at least 1, or a fraction of 0 would wrap the unsigned index.
    const std::size_t index =
        std::min(samples_.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
    auto nth = samples_.begin() + static_cast<std::ptrdiff_t>(index);
    std::nth_element(samples_.begin(), nth, samples_.end());
    return static_cast<double>(*nth) / 1000.0;
}

double LatencyRecorder::maxMicroseconds() const
{
    if (samples_.empty()) {
        return 0.0;
    }
    return static_cast<double>(*std::max_element(samples_.begin(), samples_.end())) / 1000.0;
}

long ErrorCounts::total() const
{
    long sum = 0;
    for (const auto& [kind, count] : counts_) {
        sum += count;
    }
    return sum;
}

std::string errnoName(int error)
{
    const char* name = ::strerrorname_np(error);
    return name != nullptr ? std::string{name} : "errno_" + std::to_string(error);
}

}  // namespace greetline::load
