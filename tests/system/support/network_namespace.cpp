#include "network_namespace.hpp"

#include "owned_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace greetline::systest {

namespace {

std::string failure(std::string_view what, int code)
{
    return std::string{what} + ": " + std::strerror(code);
}

}  // namespace

std::string enterPrivateNetwork(Loopback loopback)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const int code = errno;
        return failure("cannot enter a private network namespace, unshare(CLONE_NEWNET)", code)
               + " (needs root or CAP_SYS_ADMIN)";
    }
    if (loopback == Loopback::up) {
        return bringLoopbackUp();
    }
    return {};
}

std::string bringLoopbackUp()
{
    const OwnedFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd) {
        return failure("socket for interface flags", errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) {
        return failure("ioctl(SIOCGIFFLAGS, lo)", errno);
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
        return failure("ioctl(SIOCSIFFLAGS, lo up)", errno);
    }
    return {};
}

std::string writeSomaxconn(std::string_view contents)
{
    const OwnedFd file{::open("/proc/sys/net/core/somaxconn", O_WRONLY | O_CLOEXEC)};
    if (!file) {
        return failure("open somaxconn for writing", errno);
    }
    const ssize_t written = ::write(file.get(), contents.data(), contents.size());
    if (written < 0) {
        return failure("write somaxconn", errno);
    }
    if (static_cast<std::size_t>(written) != contents.size()) {
        return "short write to somaxconn";
    }
    return {};
}

bool ipv6LoopbackAvailable()
{
    const OwnedFd fd{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace greetline::systest
