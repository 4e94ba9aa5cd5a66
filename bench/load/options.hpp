#pragma once

#include <string>
#include <vector>

namespace greetline::load {

enum class Mode { closed, burst };

struct Options {
    Mode mode = Mode::closed;
    // Closed loop: connections kept in flight. Burst: ignored.
    int concurrency = 16;
    // Closed loop: measured seconds after the warm-up; 0 means run by count.
    double durationSeconds = 0.0;
    double warmupSeconds = 0.0;
    // Closed loop without a duration, and burst: connections in all.
    long count = 0;
    // Any connection not answered within this is given up as a time-out.
    double timeoutSeconds = 5.0;
    // Processes whose CPU time and peak RSS are sampled at the interval's edges.
    std::vector<int> serverPids;
};

struct ParsedOptions {
    Options options;
    std::string error;  // empty when the command line was valid
};

ParsedOptions parseOptions(int argc, char** argv);

const char* usageText() noexcept;

}  // namespace greetline::load
