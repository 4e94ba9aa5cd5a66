// The least work one connection can cost with the calls the service makes:
// one thread, a blocking accept, the same four options, one write, close.
// Every other server in the benchmark is measured against this one.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t kPort = 10038;
constexpr int kFallbackBacklog = 4096;
constexpr int kKeepAliveSeconds = 15;
constexpr char kReply[] = "200 smtp1:\n";

// strerror_r, not strerror, which shares one buffer between threads.
std::string errnoText(int number)
{
    std::array<char, 128> buffer{};
    return ::strerror_r(number, buffer.data(), buffer.size());  // the GNU form returns the text
}

int readBacklog()
{
    std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (file == nullptr) {
        return kFallbackBacklog;
    }
    std::array<char, 32> text{};
    const bool read = std::fgets(text.data(), static_cast<int>(text.size()), file) != nullptr;
    static_cast<void>(std::fclose(file));
    const long backlog = read ? std::strtol(text.data(), nullptr, 10) : 0;
    return backlog > 0 && backlog <= std::numeric_limits<int>::max() ? static_cast<int>(backlog)
                                                                     : kFallbackBacklog;
}

void setIntOption(int fd, int level, int option, int value)
{
    static_cast<void>(::setsockopt(fd, level, option, &value, sizeof value));
}

int openListener()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0
        || ::listen(fd, readBacklog()) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main()
{
    const int listener = openListener();
    if (listener < 0) {
        static_cast<void>(std::printf("greetline_floor: listen: %s\n", errnoText(errno).c_str()));
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            static_cast<void>(
                std::printf("greetline_floor: accept4: %s\n", errnoText(errno).c_str()));
            return 1;
        }
        setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
        // MSG_NOSIGNAL: a client that has reset must not end the server.
        static_cast<void>(::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL));
        ::close(fd);
    }
}
