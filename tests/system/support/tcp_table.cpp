#include "tcp_table.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <string>

namespace greetline::systest {

int countTcpSockets(std::uint32_t address, std::uint16_t port, TcpState state)
{
    std::ifstream table{"/proc/net/tcp"};
    if (!table) {
        return -1;
    }
    // The kernel prints the address as the network-order word read as a
    // native integer: 127.0.0.1 shows as 0100007F on a little-endian machine.
    const std::uint32_t wire = htonl(address);
    std::string line;
    std::getline(table, line);  // header
    int count = 0;
    while (std::getline(table, line)) {
        unsigned slot = 0;
        unsigned localAddress = 0;
        unsigned localPort = 0;
        unsigned remoteAddress = 0;
        unsigned remotePort = 0;
        unsigned socketState = 0;
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &localAddress, &localPort,
                        &remoteAddress, &remotePort, &socketState)
            != 6) {
            continue;
        }
        if (localAddress == wire && localPort == port
            && socketState == static_cast<unsigned>(state)) {
            ++count;
        }
    }
    return count;
}

}  // namespace greetline::systest
