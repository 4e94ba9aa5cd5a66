#pragma once

#include "sys_error.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace greetline {

inline constexpr std::string_view kNetworkName = "tcp4";
inline constexpr std::string_view kListenAddressText = "127.0.0.1:10038";
inline constexpr std::uint32_t kListenAddress = 0x7F000001;  // 127.0.0.1, host order
inline constexpr std::uint16_t kListenPort = 10038;

// Errors of socket() with SOCK_CLOEXEC that mean the flag is not
// understood: a plain socket is made and marked by hand.
constexpr bool socketNeedsFallback(int code) noexcept
{
    return code == EPROTONOSUPPORT || code == EINVAL;
}

// socket, SO_BROADCAST, SO_REUSEADDR, bind, listen, read back the address:
// a blocking, close-on-exec listener. The error names the step that failed.
Result<UniqueFd> openListener() noexcept;

}  // namespace greetline
