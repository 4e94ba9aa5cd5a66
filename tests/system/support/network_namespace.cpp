#include "network_namespace.hpp"

#include "errno_text.hpp"
#include "owned_fd.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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
    return std::string{what} + ": " + errnoText(code);
}

bool writeWhole(const char* path, const std::string& contents)
{
    const OwnedFd file{::open(path, O_WRONLY | O_CLOEXEC)};
    return file
           && ::write(file.get(), contents.data(), contents.size())
                  == static_cast<ssize_t>(contents.size());
}

// Without privileges, a user namespace in which we are root may still give
// us a network namespace of our own (where the system allows it).
bool enterOwnUserNamespace()
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    return writeWhole("/proc/self/setgroups", "deny")
           && writeWhole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
           && writeWhole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace

std::string enterPrivateNetwork(Loopback loopback)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const int code = errno;
        if (code != EPERM || !enterOwnUserNamespace()) {
            return failure("cannot enter a private network namespace, unshare(CLONE_NEWNET)", code)
                   + " (needs root, CAP_SYS_ADMIN or unprivileged user namespaces)";
        }
    }
    if (std::string failed = bringLoopbackUp(); !failed.empty()) {
        return failed;
    }
    if (loopback == Loopback::noAddress) {
        return removeLoopbackIpv4Address();
    }
    return {};
}

NetworkNamespace NetworkNamespace::current()
{
    return NetworkNamespace{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
}

std::string NetworkNamespace::enter() const
{
    if (fd_ < 0) {
        return "no namespace handle";
    }
    if (::setns(fd_, CLONE_NEWNET) != 0) {
        return failure("setns(CLONE_NEWNET)", errno);
    }
    return {};
}

NetworkNamespace::~NetworkNamespace()
{
    if (fd_ >= 0) {
        static_cast<void>(::close(fd_));
    }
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

std::string removeLoopbackIpv4Address()
{
    const OwnedFd fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (!fd) {
        return failure("socket(AF_NETLINK)", errno);
    }
    struct Request {
        nlmsghdr header;
        ifaddrmsg address;
        std::array<char, 64> attributes;
    } request{};
    request.header.nlmsg_type = RTM_DELADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.address.ifa_family = AF_INET;
    request.address.ifa_prefixlen = 8;
    request.address.ifa_index = ::if_nametoindex("lo");
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    std::size_t length = NLMSG_LENGTH(sizeof request.address);
    for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        // Copied into place, not written through an rtattr pointer into the
        // char buffer: on 32-bit Arm that cast raises the required alignment
        // (-Wcast-align), though NLMSG_ALIGN keeps the offset aligned.
        rtattr attribute{};
        attribute.rta_type = type;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof loopback));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the rtnetlink layout
        char* const at = reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length);
        std::memcpy(at, &attribute, sizeof attribute);
        std::memcpy(at + RTA_LENGTH(0), &loopback, sizeof loopback);
        length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute.rta_len);
    }
    request.header.nlmsg_len = static_cast<std::uint32_t>(length);
    if (::send(fd.get(), &request, length, 0) < 0) {
        return failure("send RTM_DELADDR", errno);
    }
    std::array<char, 1024> reply{};
    const ssize_t got = ::recv(fd.get(), reply.data(), reply.size(), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        return failure("recv RTM_DELADDR answer", errno);
    }
    nlmsghdr answer{};
    std::memcpy(&answer, reply.data(), sizeof answer);
    nlmsgerr error{};
    std::memcpy(&error, reply.data() + NLMSG_HDRLEN, sizeof error);
    if (answer.nlmsg_type != NLMSG_ERROR || error.error != 0) {
        return failure("RTM_DELADDR 127.0.0.1/8 on lo", -error.error);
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
