/*
 * Reads the kernel's TCP socket table as text to count the sockets in one state at one local
 * endpoint, and writes an endpoint in that table's own notation. Both functions take host-order
 * values and turn the address with htonl first, so the count compares numbers and the formatter
 * produces text from the same word.
 */
#include "tcp_table.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace greetline::systest {

namespace {

constexpr std::string_view kDigits = "0123456789ABCDEF";

bool parseHex(std::string_view text, unsigned& value)
{
    // The whole text must be consumed: a trailing character, an empty field or a value too wide
    // for unsigned is refused, not cut short.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// "0100007F:2736": the address word and the port, both in hex.
bool parseEndpoint(std::string_view text, unsigned& address, unsigned& port)
{
    const std::size_t colon = text.find(':');
    return colon != std::string_view::npos && parseHex(text.substr(0, colon), address)
           && parseHex(text.substr(colon + 1), port);
}

}  // namespace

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
        // "sl: local remote st ...", the numbers in hex.
        std::istringstream fields{line};
        std::string slot;
        std::string local;
        std::string remote;
        std::string stateText;
        unsigned localAddress = 0;
        unsigned localPort = 0;
        unsigned socketState = 0;
        // The remote end is extracted only to reach the state column. A line that does not parse
        // is skipped, so -1 is left to mean that the table did not open.
        if (!(fields >> slot >> local >> remote >> stateText)
            || !parseEndpoint(local, localAddress, localPort)
            || !parseHex(stateText, socketState)) {
            continue;
        }
        if (localAddress == wire && localPort == port
            && socketState == static_cast<unsigned>(state)) {
            ++count;
        }
    }
    return count;
}

std::string tcpTableEndpoint(std::uint32_t address, std::uint16_t port)
{
    std::string text;
    const auto appendHex = [&text](std::uint32_t value, int width) {
        // Takes four bits at a time from the top, keeping leading zeros: port 10038 is 0x2736, so
        // shifts 12, 8, 4 and 0 append 2, 7, 3 and 6.
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
            text += kDigits[(value >> static_cast<unsigned>(shift)) & 0xFU];
        }
    };
    appendHex(htonl(address), 8);
    text += ':';
    appendHex(port, 4);
    return text;
}

}  // namespace greetline::systest
