#pragma once

#include "deadline.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace greetline::systest {

// The ways a client can treat the service; a load cycles through a mix of them.
enum class ClientKind {
    reader,  // reads the line, then end of stream
    sendsFirst,  // writes a request line first, then reads
    resetsAtOnce,  // SO_LINGER {1, 0} and close as soon as connected
    closesAtOnce,  // plain close as soon as connected, nothing read
    readsOneByte,  // reads one byte, then hangs up with the rest unread
};
inline constexpr std::size_t kClientKinds = 5;

const char* kindName(ClientKind kind);

// Every kind, in the order a mixed load cycles through them.
std::vector<ClientKind> everyKind();

struct LoadOptions {
    std::size_t inFlight = 300;  // connections kept open at once
    Clock::duration duration = 10s;  // no new client starts after this
    std::size_t maxClients = 0;  // 0: as many as fit in the duration
    // New clients go on past the duration until this many have started, up
    // to leastClientsLimit: for a load that must reach some count of sends
    // whatever the machine's speed, and lasts its duration where it is fast.
    std::size_t leastClients = 0;
    Clock::duration leastClientsLimit = 120s;
    std::vector<ClientKind> mix = everyKind();
    Clock::duration clientBudget = 10s;  // a client still open after this fails
    // The service is expected to go away during the load (fatal accept
    // error, quit signal): refused, reset and empty connections are then no
    // failures, but any bytes that do arrive must still be one whole line.
    bool serviceMayStop = false;
    // Called once per turn of the loop; returning false stops new clients.
    std::function<bool()> keepGoing;
    // Called about every tickEvery while the load runs.
    std::function<void()> onTick;
    Clock::duration tickEvery = 20ms;
};

struct KindCount {
    std::size_t started = 0;
    std::size_t correct = 0;
};

struct LoadReport {
    std::array<KindCount, kClientKinds> perKind{};
    std::size_t ones = 0;  // whole lines received, by digit
    std::size_t twos = 0;
    std::size_t failed = 0;
    std::vector<std::string> firstFailures;  // at most a few, for the message
    std::string setupError;  // the load could not run at all

    [[nodiscard]] std::size_t started() const;
    [[nodiscard]] std::size_t correct() const;
    [[nodiscard]] const KindCount& of(ClientKind kind) const
    {
        return perKind[static_cast<std::size_t>(kind)];
    }
};

// Per-kind counts and the first failures, for assertion messages.
std::string summary(const LoadReport& report);

// Runs the mixed clients against 127.0.0.1:10038 from one epoll loop in the
// calling thread until the duration has passed and every client has ended.
// Needs RLIMIT_NOFILE room for inFlight descriptors.
LoadReport runMixedLoad(const LoadOptions& options);

// Seconds from the environment variable, or the fallback when it is unset
// or not a positive number.
Clock::duration secondsFromEnvironment(const char* name, int fallbackSeconds);

}  // namespace greetline::systest
