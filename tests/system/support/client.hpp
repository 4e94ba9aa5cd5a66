#pragma once

#include "deadline.hpp"
#include "owned_fd.hpp"
#include "tcp_table.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace greetline::systest {

// Where a client connects: an IPv4 (host order) or IPv6 loopback address.
struct Endpoint {
    enum class Family { ipv4, ipv6 };
    Family family = Family::ipv4;
    std::uint32_t ipv4 = kServiceAddress;  // ignored for ipv6, which is always ::1
    std::uint16_t port = kServicePort;

    static Endpoint service() { return {}; }
    static Endpoint ipv4At(std::uint32_t address, std::uint16_t port = kServicePort)
    {
        return {Family::ipv4, address, port};
    }
    static Endpoint ipv6Loopback(std::uint16_t port = kServicePort)
    {
        return {Family::ipv6, 0, port};
    }
};

std::string describe(const Endpoint& endpoint);

enum class AfterConnect {
    readAll,  // read until end of stream, reset or the deadline
    closeAtOnce,  // plain close right after the connection is made
    resetAtOnce,  // SO_LINGER {1, 0} then close: the peer sees a reset
};

struct ClientOptions {
    Endpoint endpoint = Endpoint::service();
    std::string sendFirst;  // written right after connecting, before reading
    AfterConnect after = AfterConnect::readAll;
    Clock::duration budget = kWaitBudget;
    // Called once sendFirst is written (e.g. to let a stopped service go on).
    std::function<void()> afterSending;
};

struct ClientResult {
    enum class Ending { notConnected, endOfStream, reset, timedOut, failed, closedByUs };
    Ending ending = Ending::notConnected;
    int error = 0;  // errno of a failed connect or read
    std::string bytes;

    [[nodiscard]] bool connected() const { return ending != Ending::notConnected; }
};

std::string describe(const ClientResult& result);

// One client connection with deadlines on every step.
ClientResult runClient(const ClientOptions& options = {});

// Opens count connections to the endpoint at once (non-blocking connects and
// one poll loop), reads each to its end and returns the results in order.
// The caller must have RLIMIT_NOFILE room for count descriptors.
std::vector<ClientResult> runConcurrentClients(std::size_t count, const Endpoint& endpoint,
                                               Clock::duration budget = kWaitBudget);

enum class Occupant { listening, boundOnly };

// A socket bound to the endpoint (without SO_REUSEADDR), listening or not,
// so the service finds the port taken. Empty OwnedFd on failure; errno tells why.
OwnedFd occupyPort(const Endpoint& endpoint = Endpoint::service(),
                   Occupant occupant = Occupant::listening);

// Raises this process's RLIMIT_NOFILE soft limit to at least wanted (up to the
// hard limit, or beyond it where permitted). Empty or the failure.
std::string raiseOpenFileLimit(rlim_t wanted);

// For a test that holds this many clients open at once: raises the limit
// with room for the harness's own descriptors. Empty, or why it cannot,
// naming the count.
std::string roomForClients(std::size_t clients);

}  // namespace greetline::systest
