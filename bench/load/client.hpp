/*
 * Keeps one slot of state per connection and gathers the results in a RunReport that the caller
 * owns. One client serves one closed-loop run, because launching_ is cleared when the run stops
 * opening connections and is never set again.
 */
#pragma once

#include "options.hpp"
#include "server_probe.hpp"
#include "stats.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace greetline::load {

struct RunReport {
    long completed = 0;  // verified replies inside the measured interval
    long attempted = 0;  // connections started, warm-up and drain included
    // Correct replies by digit, counted in warm-up and drain too, so digitOne plus digitTwo can
    // exceed completed.
    long digitOne = 0;
    long digitTwo = 0;
    double measuredSeconds = 0.0;
    // -1 means not measured, and the printed line then omits the figure.
    double serverCpuMicroseconds = -1.0;
    double clientCpuMicroseconds = 0.0;
    long peakRssKib = -1;
    LatencyRecorder latency;
    ErrorCounts errors;
};

// One thread, non-blocking sockets and one epoll set: the load generator.
class LoadClient {
public:
    LoadClient(const Options& options, int epollFd);

    void runClosedLoop(RunReport& report);
    void runBurst(RunReport& report);

private:
    static constexpr std::size_t kReplyCapacity = 16;

    struct Slot {
        // -1 marks a slot with no open connection.
        int fd = -1;
        std::uint8_t length = 0;
        std::uint64_t startNs = 0;
        std::array<char, kReplyCapacity> reply{};
    };

    bool launch(std::size_t slot, RunReport& report);
    // True once the connection is finished, well or badly.
    bool service(std::size_t slot, std::uint64_t now, RunReport& report);
    void finish(std::size_t slot, const char* failure, std::uint64_t now, RunReport& report);
    void expire(std::uint64_t now, RunReport& report);
    int waitEvents(int timeoutMs, std::uint64_t& now, RunReport& report);
    void beginInterval(std::uint64_t now, RunReport& report);
    void endInterval(std::uint64_t now, RunReport& report);

    // Held by reference, so the options must outlive the client.
    const Options& options_;
    int epollFd_;
    ServerProbe probe_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> idle_;
    std::uint32_t nextSource_ = 0;
    std::size_t inFlight_ = 0;
    bool measuring_ = false;
    bool launching_ = true;
    std::uint64_t intervalStart_ = 0;
    // Ends the interval of a burst; a closed loop does not read it.
    std::uint64_t lastSuccessNs_ = 0;
    double serverCpuAtStart_ = -1.0;
    double clientCpuAtStart_ = 0.0;
    std::uint64_t timeoutNs_;
};

std::uint64_t monotonicNs() noexcept;

}  // namespace greetline::load
