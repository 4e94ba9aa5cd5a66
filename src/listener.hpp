#pragma once

#include "event_loop.hpp"
#include "sys_error.hpp"
#include "unique_fd.hpp"

#include <cstdint>
#include <string_view>

namespace greetline {

inline constexpr std::string_view kNetworkName = "tcp4";
inline constexpr std::string_view kListenAddressText = "127.0.0.1:10038";
inline constexpr std::uint32_t kListenAddress = 0x7F000001;  // 127.0.0.1, host order
inline constexpr std::uint16_t kListenPort = 10038;

// The listening socket and the loop that waits on it. Destroying it closes
// the listener, once, on every way out of main.
struct Listener {
    UniqueFd socket;
    EventLoop loop;
};

// socket, SO_BROADCAST, SO_REUSEADDR, bind, listen, register with the loop,
// read back the address. The error names the step that failed.
Result<Listener> openListener() noexcept;

}  // namespace greetline
