#include "event_loop.hpp"

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>

namespace greetline {

namespace {

// Parked connections carry their descriptor in the low half of the event
// data and their state in the high half; the listener is marked by a value
// no descriptor can produce.
constexpr std::uint64_t kListenerToken = ~std::uint64_t{0};
constexpr int kEventsPerWait = 64;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kRetryIntervalNanos = EventLoop::kRetryIntervalMillis * kNanosPerMilli;

using EventBatch = std::array<epoll_event, kEventsPerWait>;

constexpr std::uint64_t packParked(int fd, std::uint32_t state) noexcept
{
    return (std::uint64_t{state} << 32U) | static_cast<std::uint32_t>(fd);
}

// Normally read through the vDSO, without a system call; asked only while
// a connection is held back, so the usual path never pays for it.
std::int64_t monotonicNanos() noexcept
{
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Registers the connection for one writable event. A connection registered
// before is still there, only disarmed, and is re-armed instead.
bool armForWritable(int epollFd, int fd, std::uint32_t state) noexcept
{
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLONESHOT;
    event.data.u64 = packParked(fd, state);
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0
           || (errno == EEXIST && ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) == 0);
}

// Moves the connections of a batch into ready; returns whether the
// listener was among them.
bool handOver(const EventBatch& events, int count, ReadyEvents& ready) noexcept
{
    bool listenerReady = false;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
        if (token == kListenerToken) {
            listenerReady = true;
            continue;
        }
        ReadyConnection& slot = ready.connections[ready.count++];
        slot.connection.reset(static_cast<int>(token & 0xFFFFFFFFU));
        slot.state = static_cast<std::uint32_t>(token >> 32U);
    }
    return listenerReady;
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
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) < 0 ? errno : 0;
}

bool EventLoop::parkUntilWritable(UniqueFd connection, std::uint32_t state) noexcept
{
    if (!armForWritable(epoll_.get(), connection.get(), state)) {
        return false;  // the connection closes here, unanswered
    }
    static_cast<void>(connection.release());  // closing it later also unregisters it
    ++parked_;
    return true;
}

bool EventLoop::holdBack(UniqueFd connection, std::uint32_t state) noexcept
{
    if (!heldBackEpoll_) {
        // Without it there is nowhere to wait that would not spin; the
        // connection closes unanswered, as one that epoll cannot take.
        heldBackEpoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!heldBackEpoll_) {
            return false;
        }
    }
    if (!armForWritable(heldBackEpoll_.get(), connection.get(), state)) {
        return false;
    }
    static_cast<void>(connection.release());
    if (heldBack_++ == 0) {
        nextRetryNanos_ = monotonicNanos() + kRetryIntervalNanos;
    }
    return true;
}

int EventLoop::collectHeldBack(ReadyEvents& ready) noexcept
{
    EventBatch events{};
    const int count = ::epoll_wait(heldBackEpoll_.get(), events.data(), kEventsPerWait, 0);
    if (count < 0) {
        return errno == EINTR ? 0 : errno;
    }
    heldBack_ -= count;
    static_cast<void>(handOver(events, count, ready));
    return 0;
}

int EventLoop::wait(bool block, ReadyEvents& ready) noexcept
{
    if (heldBack_ == 0 && heldBackEpoll_) {
        heldBackEpoll_.reset();  // every connection it held has been closed
    }
    int timeout = block ? -1 : 0;
    if (heldBack_ > 0) {
        const std::int64_t now = monotonicNanos();
        if (now >= nextRetryNanos_) {
            nextRetryNanos_ = now + kRetryIntervalNanos;
            if (const int error = collectHeldBack(ready); error != 0) {
                return error;
            }
        } else if (block) {
            // Rounded up, so the wait never ends before the tick is due.
            timeout =
                static_cast<int>((nextRetryNanos_ - now + kNanosPerMilli - 1) / kNanosPerMilli);
        }
    }
    if (ready.count > 0) {
        timeout = 0;  // there is work already: only look
    }
    EventBatch events{};
    const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, timeout);
    if (count < 0) {
        // Handlers cannot make epoll_wait restart by itself; the caller
        // simply waits again.
        return errno == EINTR ? 0 : errno;
    }
    // Only parked connections arrive here besides the listener.
    ready.listenerReady = handOver(events, count, ready);
    parked_ -= count - (ready.listenerReady ? 1 : 0);
    return 0;
}

}  // namespace greetline
