/*
 * Builds the listening TCP socket step by step and hands its descriptor to the caller as sole
 * owner. A UniqueFd holds the descriptor throughout, so every early return closes it, after errno
 * has been copied into the SysError. Both options are set before bind, which is where SO_REUSEADDR
 * counts.
 */
#include "listener.hpp"

#include "backlog.hpp"
#include "socket_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace greetline {

namespace {

Result<UniqueFd> openSocket() noexcept
{
    // Blocking: the accept loop sleeps in accept4 itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0) {
        return UniqueFd{fd};
    }
    // EMFILE, for one, is reported at once; EINVAL goes on to a second try without the flag.
    if (!socketNeedsFallback(errno)) {
        return SysError{"socket", errno};
    }
    UniqueFd plain{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    if (!plain) {
        return SysError{"socket", errno};
    }
    markCloseOnExec(plain.get());
    return plain;
}

sockaddr_in listenAddress() noexcept
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The kernel expects network byte order: port 10038 (0x2736) is stored as bytes 27 36.
    address.sin_port = htons(kListenPort);
    address.sin_addr.s_addr = htonl(kListenAddress);
    return address;
}

}  // namespace

Result<UniqueFd> openListener() noexcept
{
    Result<UniqueFd> opened = openSocket();
    if (!opened.ok()) {
        return opened.error();
    }
    // Leaves -1 in opened, so its destructor closes nothing.
    UniqueFd socket = std::move(opened.value());
    const int fd = socket.get();

    if (const int error = setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1); error != 0) {
        return SysError{"setsockopt", error};
    }
    // Lets a restart bind while connections of the last run sit in TIME_WAIT.
    if (const int error = setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); error != 0) {
        return SysError{"setsockopt", error};
    }

    sockaddr_in address = listenAddress();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(fd, generic, sizeof address) < 0) {
        return SysError{"bind", errno};
    }
    if (::listen(fd, readBacklog()) < 0) {
        return SysError{"listen", errno};
    }

    // Must be set beforehand: getsockname reads it as the room available, then overwrites it.
    socklen_t length = sizeof address;
    if (::getsockname(fd, generic, &length) < 0) {
        return SysError{"getsockname", errno};
    }
    return socket;
}

}  // namespace greetline
