#include "event_loop.hpp"

#include "connection.hpp"

#include <array>
#include <cerrno>
#include <sys/epoll.h>

namespace greetline {

namespace {

// Parked connections carry their descriptor in the low half of the event
// data and their greeting state in the high half; the listener is marked by
// a value no descriptor can produce.
constexpr std::uint64_t kListenerToken = ~std::uint64_t{0};
constexpr int kEventsPerWait = 64;

constexpr std::uint64_t packParked(int fd, std::uint32_t state) noexcept
{
    return (std::uint64_t{state} << 32U) | static_cast<std::uint32_t>(fd);
}

}  // namespace

Result<EventLoop> EventLoop::create() noexcept
{
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return SysError{{}, errno};
    }
    return EventLoop{UniqueFd{fd}};
}

int EventLoop::watchListener(int fd) noexcept
{
    // Level-triggered: a wait returns at once while connections are queued,
    // which is what lets the accept loop take one connection per wait.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kListenerToken;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) < 0) {
        return errno;
    }
    listenerFd_ = fd;
    return 0;
}

bool EventLoop::parkWriter(UniqueFd connection, std::uint32_t state) noexcept
{
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.u64 = packParked(connection.get(), state);
    // A connection parked a second time is still registered from the first.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.get(), &event) < 0
        && (errno != EEXIST
            || ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.get(), &event) < 0)) {
        return false;  // the connection closes here, unanswered
    }
    static_cast<void>(connection.release());  // closing it later also unregisters it
    ++parked_;
    return true;
}

int EventLoop::waitForListener() noexcept
{
    std::array<epoll_event, kEventsPerWait> events{};
    for (;;) {
        const int ready = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, -1);
        if (ready < 0) {
            // Handlers cannot make epoll_wait restart by itself.
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bool listenerReady = false;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
            if (token == kListenerToken) {
                listenerReady = true;
                continue;
            }
            --parked_;  // parked again, if its write would still block
            resumeGreeting(UniqueFd{static_cast<int>(token & 0xFFFFFFFFU)},
                           static_cast<std::uint32_t>(token >> 32U), *this);
        }
        if (listenerReady) {
            return 0;
        }
    }
}

}  // namespace greetline
