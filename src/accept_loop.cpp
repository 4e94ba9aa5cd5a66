#include "accept_loop.hpp"

#include "accept_policy.hpp"
#include "connection.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace greetline {

namespace {

// Dead peers are noticed after a quarter of a minute of silence, and probed
// every quarter of a minute after that; the kernel defaults are hours.
constexpr int kKeepAliveSeconds = 15;

// 0 or the errno of the failed fcntl.
int setNonBlocking(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? errno : 0;
}

void setIntOption(int fd, int level, int option, int value) noexcept
{
    static_cast<void>(::setsockopt(fd, level, option, &value, sizeof value));
}

// The listener is blocking, so accept4 itself sleeps until a connection
// comes and EAGAIN does not arise from it; should it all the same, waiting
// for the listener to be readable keeps the loop from spinning. A failed
// wait only means the next accept4 decides.
void waitReadable(int listenerFd) noexcept
{
    pollfd listener{listenerFd, POLLIN, 0};
    static_cast<void>(::poll(&listener, 1, -1));
}

}  // namespace

Result<UniqueFd> acceptConnection(int listenerFd) noexcept
{
    const int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        return UniqueFd{fd};
    }
    if (!acceptNeedsFallback(errno)) {
        return SysError{"accept4", errno};
    }
    UniqueFd plain{::accept(listenerFd, nullptr, nullptr)};
    if (!plain) {
        return SysError{"accept", errno};
    }
    // A new descriptor carries no other flag. Nothing here execs, so a
    // failure to mark it is not fatal.
    static_cast<void>(::fcntl(plain.get(), F_SETFD, FD_CLOEXEC));
    if (const int error = setNonBlocking(plain.get()); error != 0) {
        return SysError{"setnonblock", error};
    }
    return plain;
}

void configureConnection(int fd) noexcept
{
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
}

SysError serveConnections(int listenerFd) noexcept
{
    for (;;) {
        Result<UniqueFd> accepted = acceptConnection(listenerFd);
        if (accepted.ok()) {
            configureConnection(accepted.value().get());
            handleConnection(std::move(accepted.value()));
            continue;
        }
        const SysError failure = accepted.error();
        switch (classifyAcceptError(failure.code)) {
        case AcceptOutcome::retryNow:
            continue;
        case AcceptOutcome::waitReadable:
            waitReadable(listenerFd);
            continue;
        case AcceptOutcome::stop:
            return failure;
        }
    }
}

}  // namespace greetline
