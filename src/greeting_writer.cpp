#include "greeting_writer.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>

namespace greetline {

namespace {

constexpr int kEventsPerWait = 64;
// The writer's epoll instance is level-triggered, so a connection whose send
// is refused although it is reported writable (as at the kernel's TCP memory
// limit) is reported again at once. A pause this long after such a pass
// makes that an attempt every 10 ms, about 100 a second, instead of a spin.
constexpr timespec kPauseAfterRefusal{0, 10'000'000};

// A parked greeting as the event data of its registration carries it.
struct ParkedGreeting {
    int fd;
    Greeting greeting;
};
static_assert(sizeof(ParkedGreeting) == sizeof(std::uint64_t));

// Set by the accept loop's thread before the writer starts and never changed
// once it runs, so it needs no lock: from then on the two threads share only
// the epoll instance, which the kernel keeps consistent.
constinit int writerEpoll = -1;

bool watch(int operation, const ParkedGreeting& parked) noexcept
{
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = std::bit_cast<std::uint64_t>(parked);
    return ::epoll_ctl(writerEpoll, operation, parked.fd, &event) == 0;
}

// Sends what is left of the line of a connection reported writable, which
// the writer owns from the hand-over on. True if the send was refused.
bool resume(const epoll_event& event) noexcept
{
    auto parked = std::bit_cast<ParkedGreeting>(event.data.u64);
    UniqueFd connection{parked.fd};
    const std::uint16_t sentBefore = parked.greeting.sent;
    if (writeGreeting(parked.fd, parked.greeting) == WriteOutcome::finished) {
        return false;  // closing it drops it from the epoll instance
    }
    // Progress is written down; where epoll cannot take it, the connection
    // closes with the rest of its line unsent.
    const bool refused = parked.greeting.sent == sentBefore;
    if (refused || watch(EPOLL_CTL_MOD, parked)) {
        static_cast<void>(connection.release());
    }
    return refused;
}

// Sleeps in epoll_wait with no timeout, so that with nothing parked it makes
// no call at all. A failed wait pauses too: the parked connections stay
// registered, so nothing is lost by waiting.
void* writeParkedGreetings(void* /*unused*/) noexcept
{
    // glibc blocks every signal while it sets a thread up; from here the
    // writer blocks none, so a signal aimed at it is acted on as tabled.
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &none, nullptr));
    std::array<epoll_event, kEventsPerWait> events{};
    for (;;) {
        const int count = ::epoll_wait(writerEpoll, events.data(), kEventsPerWait, -1);
        bool refused = count < 0 && errno != EINTR;
        for (int i = 0; i < count; ++i) {
            refused = resume(events[static_cast<std::size_t>(i)]) || refused;
        }
        if (refused) {
            static_cast<void>(::clock_nanosleep(CLOCK_MONOTONIC, 0, &kPauseAfterRefusal, nullptr));
        }
    }
}

bool startWriter() noexcept
{
    UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
    if (!epoll) {
        return false;
    }
    writerEpoll = epoll.get();
    pthread_t writer{};
    if (::pthread_create(&writer, nullptr, writeParkedGreetings, nullptr) != 0) {
        writerEpoll = -1;
        return false;  // the epoll instance closes here
    }
    // So that ps -L and top -H tell it from the accept loop.
    static_cast<void>(::pthread_setname_np(writer, kGreetingWriterName));
    static_cast<void>(epoll.release());  // the writer's for the life of the process
    return true;
}

}  // namespace

void parkGreeting(UniqueFd connection, Greeting greeting) noexcept
{
    if ((writerEpoll >= 0 || startWriter()) && watch(EPOLL_CTL_ADD, {connection.get(), greeting})) {
        // The writer owns it now; this thread must not touch it again.
        static_cast<void>(connection.release());
    }
    // Otherwise it closes here, unanswered.
}

}  // namespace greetline
