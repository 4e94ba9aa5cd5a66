#pragma once

#include <cstdint>
#include <string>

namespace greetline::systest {

inline constexpr std::uint32_t kServiceAddress = 0x7F000001;  // 127.0.0.1, host order
inline constexpr std::uint16_t kServicePort = 10038;

// Kernel TCP states as /proc/net/tcp numbers them.
enum class TcpState : int { established = 1, timeWait = 6, listen = 10 };

// Sockets of the current network namespace whose local end is address:port
// (host order) and whose state is the given one, from /proc/net/tcp.
// -1 if the table cannot be read.
int countTcpSockets(std::uint32_t address, std::uint16_t port, TcpState state);

// address:port (host order) as /proc/net/tcp writes a local end: the
// address word in the CPU's byte order, so the service shows as
// "0100007F:2736" on a little-endian machine and "7F000001:2736" on a
// big-endian one.
std::string tcpTableEndpoint(std::uint32_t address, std::uint16_t port);

}  // namespace greetline::systest
