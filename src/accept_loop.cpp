#include "accept_loop.hpp"

#include "accept_policy.hpp"
#include "connection.hpp"
#include "socket_setup.hpp"
#include "unique_fd.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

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

// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC, or plain accept and fcntl where
// the kernel or a sandbox refuses accept4. The connection is non-blocking so
// that a greeting the send buffer cannot take never holds up the loop.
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
    markCloseOnExec(plain.get());
    if (const int error = setNonBlocking(plain.get()); error != 0) {
        return SysError{"setnonblock", error};
    }
    return plain;
}

// Results dropped: a connection that refuses an option is still worth
// answering.
void configureConnection(int fd) noexcept
{
    static_cast<void>(setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1));
    static_cast<void>(setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
    static_cast<void>(setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds));
    static_cast<void>(setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds));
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
