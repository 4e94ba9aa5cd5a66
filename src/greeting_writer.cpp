#include "greeting_writer.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>

namespace greetline {

namespace {

constexpr int kEventsPerWait = 64;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

using EventBatch = std::array<epoll_event, kEventsPerWait>;

// Both epoll instances of the writer. Set by the accept loop's thread before
// the writer starts, and never changed after, so they need no lock: from
// then on the only thing the two threads share is the parked instance,
// which the kernel keeps consistent.
struct WriterEpolls {
    // Connections waiting to become writable, one-shot, so a connection the
    // writer moved on is not reported again.
    int parked = -1;
    // Connections whose send was refused although they were writable, as at
    // the kernel's TCP memory limit: level-triggered, looked at once a retry
    // tick, so one the kernel keeps refusing costs an attempt a tick, not a
    // spin.
    int heldBack = -1;
};

constinit WriterEpolls writerEpolls;

// A connection's descriptor in the low half of the event data, its greeting
// in the high half.
constexpr std::uint64_t packParked(int fd, const Greeting& greeting) noexcept
{
    return (std::uint64_t{packGreeting(greeting)} << 32U) | static_cast<std::uint32_t>(fd);
}

int parkedFd(const epoll_event& event) noexcept
{
    return static_cast<int>(event.data.u64 & 0xFFFFFFFFU);
}

Greeting parkedGreeting(const epoll_event& event) noexcept
{
    return unpackGreeting(static_cast<std::uint32_t>(event.data.u64 >> 32U));
}

bool watch(int epollFd, int operation, int fd, std::uint32_t events, const Greeting& greeting)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = packParked(fd, greeting);
    return ::epoll_ctl(epollFd, operation, fd, &event) == 0;
}

// Normally read through the vDSO, without a system call.
std::int64_t monotonicNanos() noexcept
{
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The writer thread's own bookkeeping of held-back connections.
class HeldBack {
public:
    explicit HeldBack(int epollFd) noexcept : epoll_(epollFd) {}

    // Takes a connection from the parked set whose send was refused; closes
    // it where epoll cannot take it.
    void add(UniqueFd connection, const Greeting& greeting) noexcept
    {
        if (!watch(epoll_, EPOLL_CTL_ADD, connection.get(), EPOLLOUT, greeting)) {
            return;
        }
        static_cast<void>(connection.release());
        if (count_++ == 0) {
            nextTickNanos_ = monotonicNanos() + kHeldBackRetryMillis * kNanosPerMilli;
        }
    }

    // How long the writer may sleep before the next tick: -1 for as long
    // as it likes, while nothing is held back.
    [[nodiscard]] int waitMillis() const noexcept
    {
        if (count_ == 0) {
            return -1;
        }
        const std::int64_t left = nextTickNanos_ - monotonicNanos();
        // Rounded up, so the wait never ends before the tick is due.
        return left <= 0 ? 0 : static_cast<int>((left + kNanosPerMilli - 1) / kNanosPerMilli);
    }

    // On a tick, tries every held-back connection that is writable once:
    // all of them, in batches, but none twice, since those refused again
    // stay reported.
    void retryIfDue() noexcept
    {
        if (count_ == 0 || waitMillis() > 0) {
            return;
        }
        nextTickNanos_ = monotonicNanos() + kHeldBackRetryMillis * kNanosPerMilli;
        for (int budget = count_; budget > 0;) {
            EventBatch events{};
            const int count = ::epoll_wait(epoll_, events.data(),
                                           budget < kEventsPerWait ? budget : kEventsPerWait, 0);
            if (count <= 0) {
                return;  // none writable yet, or the look failed: the next tick looks again
            }
            budget -= count;
            for (int i = 0; i < count; ++i) {
                retry(events[static_cast<std::size_t>(i)]);
            }
        }
    }

private:
    void retry(const epoll_event& event) noexcept
    {
        UniqueFd connection{parkedFd(event)};
        Greeting greeting = parkedGreeting(event);
        const std::size_t sentBefore = greeting.sent;
        if (writeGreeting(connection.get(), greeting) == WriteOutcome::finished) {
            --count_;
            return;  // closing it also drops it from both epoll instances
        }
        // Still refused: it stays where it is, with its progress if any.
        if (greeting.sent == sentBefore
            || watch(epoll_, EPOLL_CTL_MOD, connection.get(), EPOLLOUT, greeting)) {
            static_cast<void>(connection.release());
            return;
        }
        --count_;
    }

    int epoll_;
    int count_ = 0;
    std::int64_t nextTickNanos_ = 0;
};

// A parked greeting whose connection became writable goes on. Is its send
// refused again, the kernel is short of memory rather than the socket of
// room, and trying again at once would spin: it is held back.
void resumeParked(const epoll_event& event, HeldBack& heldBack) noexcept
{
    UniqueFd connection{parkedFd(event)};
    Greeting greeting = parkedGreeting(event);
    if (writeGreeting(connection.get(), greeting) == WriteOutcome::wouldBlock) {
        heldBack.add(std::move(connection), greeting);
    }
}

// The writer thread: sleeps in epoll_wait until a parked connection is
// writable or a retry tick is due, and never returns.
void* writeParkedGreetings(void* epolls) noexcept
{
    const WriterEpolls own = *static_cast<const WriterEpolls*>(epolls);
    HeldBack heldBack{own.heldBack};
    for (;;) {
        EventBatch events{};
        const int count =
            ::epoll_wait(own.parked, events.data(), kEventsPerWait, heldBack.waitMillis());
        if (count < 0 && errno != EINTR) {
            // Nothing is lost by waiting: the parked connections stay
            // registered. Pause a tick so a wait that keeps failing is no spin.
            const timespec tick{0, kHeldBackRetryMillis * kNanosPerMilli};
            static_cast<void>(::clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr));
        }
        for (int i = 0; i < count; ++i) {
            resumeParked(events[static_cast<std::size_t>(i)], heldBack);
        }
        heldBack.retryIfDue();
    }
}

bool startWriter() noexcept
{
    UniqueFd parked{::epoll_create1(EPOLL_CLOEXEC)};
    UniqueFd heldBack{::epoll_create1(EPOLL_CLOEXEC)};
    if (!parked || !heldBack) {
        return false;
    }
    writerEpolls = {parked.get(), heldBack.get()};
    // The writer starts with every signal blocked and keeps them so: the
    // process's signals are all taken by the accept loop's thread, as
    // before the writer existed, and none interrupts a greeting.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &all, &previous));
    pthread_t writer{};
    const int error = ::pthread_create(&writer, nullptr, writeParkedGreetings, &writerEpolls);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    if (error != 0) {
        writerEpolls = {};
        return false;
    }
    // From here the writer owns both for the life of the process.
    static_cast<void>(parked.release());
    static_cast<void>(heldBack.release());
    return true;
}

}  // namespace

bool handToGreetingWriter(UniqueFd connection, const Greeting& greeting) noexcept
{
    if (writerEpolls.parked < 0 && !startWriter()) {
        return false;
    }
    if (!watch(writerEpolls.parked, EPOLL_CTL_ADD, connection.get(), EPOLLOUT | EPOLLONESHOT,
               greeting)) {
        return false;
    }
    // The writer owns it now; this thread must not touch it again.
    static_cast<void>(connection.release());
    return true;
}

}  // namespace greetline
