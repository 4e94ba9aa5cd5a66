#include "accept_loop.hpp"

#include "accept_policy.hpp"
#include "connection.hpp"
#include "fd_flags.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace greetline {

namespace {

// Dead peers are noticed after a quarter of a minute of silence, and probed
// every quarter of a minute after that; the kernel defaults are hours.
constexpr int kKeepAliveSeconds = 15;

void setIntOption(int fd, int level, int option, int value) noexcept
{
    static_cast<void>(::setsockopt(fd, level, option, &value, sizeof value));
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
    static_cast<void>(setCloseOnExec(plain.get()));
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

SysError serveConnections(Listener& listener) noexcept
{
    // After a connection the loop waits before the next accept instead of
    // accepting until EAGAIN. A wait returns at once while connections are
    // queued, so a busy listener pays one cheap epoll_wait per connection,
    // and a quiet one is spared the accept that would fail: with one client
    // at a time that failing accept measured dearer than the wait it replaces.
    bool waitFirst = false;
    for (;;) {
        if (waitFirst) {
            if (const int error = listener.loop.waitForListener(); error != 0) {
                return SysError{{}, error};
            }
        }
        Result<UniqueFd> accepted = acceptConnection(listener.socket.get());
        if (accepted.ok()) {
            configureConnection(accepted.value().get());
            handleConnection(std::move(accepted.value()), listener.loop);
            waitFirst = true;
            continue;
        }
        const SysError failure = accepted.error();
        switch (classifyAcceptError(failure.code)) {
        case AcceptOutcome::retryNow:
            waitFirst = false;
            continue;
        case AcceptOutcome::waitReadable:
            waitFirst = true;
            continue;
        case AcceptOutcome::stop:
            return failure;
        }
    }
}

}  // namespace greetline
