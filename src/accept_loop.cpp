#include "accept_loop.hpp"

#include "accept_policy.hpp"
#include "fd_flags.hpp"
#include "greeting_tasks.hpp"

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

// ThreadSanitizer holds asynchronous signals back until the intercepted call
// the thread is in returns, and it lets them in during epoll_wait but not
// during accept4: built with it, the service keeps to the event wait, or a
// SIGQUIT would wait for the next client to be acted on.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMaySleepInAccept = false;
#else
constexpr bool kMaySleepInAccept = true;
#endif

// How the loop waits for the next connection. The listener is opened
// non-blocking for the event wait, but while no greeting is parked the loop
// sleeps in accept4 itself: one system call that returns the connection,
// where waking from epoll_wait and then accepting takes two (with one client
// at a time, one call in eight of all the service makes per connection).
// A greeting that parks needs the event wait to resume it, so the listener
// goes back to non-blocking until none is left.
class ListenerWait {
public:
    explicit ListenerWait(int listenerFd) noexcept : fd_(listenerFd) {}

    // Switches the listener where it can. Where fcntl refuses, the mode
    // stays as it is for good: the loop is correct in either, only dearer.
    void preferBlocking(bool wanted) noexcept
    {
        if (wanted == blocking_ || refused_) {
            return;
        }
        if (setStatusNonBlocking(fd_, !wanted) == 0) {
            blocking_ = wanted;
        } else {
            refused_ = true;
        }
    }

    [[nodiscard]] bool blocking() const noexcept { return blocking_; }

private:
    int fd_;
    bool blocking_ = false;
    bool refused_ = false;
};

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
    AcceptPacing pacing;
    ParkedLook look;
    ListenerWait wait{listener.socket.get()};
    bool waitFirst = false;
    for (;;) {
        const bool parked = listener.loop.hasParked();
        wait.preferBlocking(kMaySleepInAccept && !parked);
        // A parked greeting is resumed only from the event wait, so with one
        // parked a blocking listener is accepted from only once it is ready.
        if (waitFirst || (wait.blocking() && parked)) {
            if (const int error = waitForListener(listener.loop); error != 0) {
                return SysError{"epoll_wait", error};
            }
            pacing.waited();
            look.waited();
        } else if (look.due(parked)) {
            if (const int error = resumeWritableGreetings(listener.loop); error != 0) {
                return SysError{"epoll_wait", error};
            }
        }
        Result<UniqueFd> accepted = acceptConnection(listener.socket.get());
        if (accepted.ok()) {
            configureConnection(accepted.value().get());
            handleConnection(std::move(accepted.value()), listener.loop);
            // The wait is level-triggered: it returns at once while
            // connections are queued, so waiting first never delays one.
            waitFirst = !wait.blocking() && !pacing.acceptAgainAfterSuccess();
            continue;
        }
        const SysError failure = accepted.error();
        switch (classifyAcceptError(failure.code)) {
        case AcceptOutcome::retryNow:
            waitFirst = false;
            continue;
        case AcceptOutcome::waitReadable:
            pacing.queueFoundEmpty();
            waitFirst = true;
            continue;
        case AcceptOutcome::stop:
            return failure;
        }
    }
}

}  // namespace greetline
