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
constexpr std::int64_t kRetryNanos = kHeldBackRetryMillis * kNanosPerMilli;

using EventBatch = std::array<epoll_event, kEventsPerWait>;

// The writer's two epoll instances. Set by the accept loop's thread before
// the writer starts and never changed after, so they need no lock: from then
// on the two threads share only the parked instance, which the kernel keeps
// consistent.
struct WriterEpolls {
    // Connections waiting to become writable, one-shot, so that one the
    // writer has moved on is not reported again.
    int parked = -1;
    // Connections whose send was refused although they were writable, as at
    // the kernel's TCP memory limit: level-triggered, and looked at once a
    // retry tick, so one the kernel keeps refusing costs an attempt a tick
    // instead of a spin.
    int heldBack = -1;
};

constinit WriterEpolls writerEpolls;

// The descriptor in the low half of the event data, the greeting in the high.
bool watch(int epollFd, int operation, int fd, std::uint32_t events, const Greeting& greeting)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 =
        (std::uint64_t{packGreeting(greeting)} << 32U) | static_cast<std::uint32_t>(fd);
    return ::epoll_ctl(epollFd, operation, fd, &event) == 0;
}

// Normally read through the vDSO, without a system call.
std::int64_t monotonicNanos() noexcept
{
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_MONOTONIC, &now));
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The writer thread's own record of its held-back connections and its tick.
class HeldBack {
public:
    explicit HeldBack(int epollFd) noexcept : epoll_(epollFd) {}

    // How long the writer may sleep: until the next tick, or as long as it
    // likes while nothing is held back. Rounded up, so it never wakes early.
    [[nodiscard]] int waitMillis() const noexcept
    {
        if (count_ == 0) {
            return -1;
        }
        const std::int64_t left = nextTickNanos_ - monotonicNanos();
        return left <= 0 ? 0 : static_cast<int>((left + kNanosPerMilli - 1) / kNanosPerMilli);
    }

    // Writes what is left of the greeting of a reported connection, which
    // this thread owns from here; a send refused again holds it back.
    void resume(const epoll_event& event, bool wasHeldBack) noexcept
    {
        UniqueFd connection{static_cast<int>(event.data.u64 & 0xFFFFFFFFU)};
        Greeting greeting = unpackGreeting(static_cast<std::uint32_t>(event.data.u64 >> 32U));
        const std::size_t sentBefore = greeting.sent;
        if (writeGreeting(connection.get(), greeting) == WriteOutcome::finished) {
            count_ -= wasHeldBack ? 1 : 0;
            return;  // closing it drops it from both epoll instances
        }
        if (wasHeldBack) {
            // It stays where it is; only progress must be written down.
            if (greeting.sent == sentBefore
                || watch(epoll_, EPOLL_CTL_MOD, connection.get(), EPOLLOUT, greeting)) {
                static_cast<void>(connection.release());
            } else {
                --count_;
            }
            return;
        }
        // Where epoll cannot hold it back, it closes unanswered.
        if (watch(epoll_, EPOLL_CTL_ADD, connection.get(), EPOLLOUT, greeting)) {
            static_cast<void>(connection.release());
            if (count_++ == 0) {
                nextTickNanos_ = monotonicNanos() + kRetryNanos;
            }
        }
    }

    // Once a tick is due, tries each writable held-back connection once:
    // all of them, in batches, but none twice, as those refused again stay
    // reported.
    void retryIfDue() noexcept
    {
        if (count_ == 0 || waitMillis() > 0) {
            return;
        }
        nextTickNanos_ = monotonicNanos() + kRetryNanos;
        for (int budget = count_; budget > 0;) {
            EventBatch events{};
            const int count = ::epoll_wait(epoll_, events.data(),
                                           budget < kEventsPerWait ? budget : kEventsPerWait, 0);
            if (count <= 0) {
                return;  // none writable yet, or the look failed: the next tick looks again
            }
            budget -= count;
            for (int i = 0; i < count; ++i) {
                resume(events[static_cast<std::size_t>(i)], true);
            }
        }
    }

private:
    int epoll_;
    int count_ = 0;
    std::int64_t nextTickNanos_ = 0;
};

// The writer thread: sleeps in epoll_wait until a parked connection is
// writable or a retry tick is due, and never returns.
void* writeParkedGreetings(void* epolls) noexcept
{
    const WriterEpolls own = *static_cast<const WriterEpolls*>(epolls);
    HeldBack heldBack{own.heldBack};
    for (;;) {
        EventBatch events{};
        const int count = ::epoll_wait(own.parked, events.data(), static_cast<int>(events.size()),
                                       heldBack.waitMillis());
        if (count < 0 && errno != EINTR) {
            // Nothing is lost by waiting: the parked connections stay
            // registered. A pause of a tick keeps a failing wait from spinning.
            const timespec tick{0, kRetryNanos};
            static_cast<void>(::clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr));
        }
        for (int i = 0; i < count; ++i) {
            heldBack.resume(events[static_cast<std::size_t>(i)], false);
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
    // process's signals all go to the accept loop's thread, as before the
    // writer existed, and none interrupts a greeting.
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
    // So that ps -L and top -H tell it from the accept loop.
    static_cast<void>(::pthread_setname_np(writer, kGreetingWriterName));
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
