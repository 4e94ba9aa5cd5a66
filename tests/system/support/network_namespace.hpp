#pragma once

#include <string>
#include <string_view>

namespace greetline::systest {

enum class Loopback {
    up,  // lo up with 127.0.0.1/8 (and ::1 where IPv6 is on)
    noAddress,  // lo up, but 127.0.0.1/8 removed: nothing can bind to it
};

// Moves the calling process into a new, private network namespace, so the
// service's port is free and somaxconn is ours to change. A fresh namespace
// has lo down; Loopback::up brings it up (127.0.0.1 and, where IPv6 is on,
// ::1 then exist). Returns an empty string on success, otherwise why the
// tests cannot run here (for cannotRunHere).
std::string enterPrivateNetwork(Loopback loopback = Loopback::up);

// Sets IFF_UP on "lo" of the current namespace through ioctl; empty or the failure.
std::string bringLoopbackUp();

// The network namespace the process is in now, kept open so the process
// can come back to it after entering another one.
class NetworkNamespace {
public:
    static NetworkNamespace current();
    // setns back into it; empty or the failure.
    [[nodiscard]] std::string enter() const;
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    NetworkNamespace(NetworkNamespace&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    NetworkNamespace& operator=(NetworkNamespace&&) = delete;
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    ~NetworkNamespace();

private:
    explicit NetworkNamespace(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Removes 127.0.0.1/8 from lo through rtnetlink; empty or the failure.
std::string removeLoopbackIpv4Address();

// Writes the current namespace's /proc/sys/net/core/somaxconn; empty or the failure.
std::string writeSomaxconn(std::string_view contents);

// Whether ::1 can be bound in the current namespace.
bool ipv6LoopbackAvailable();

}  // namespace greetline::systest
