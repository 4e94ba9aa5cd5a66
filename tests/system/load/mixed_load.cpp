/*
 * Runs many short TCP clients at once from a single thread, over non-blocking sockets and one
 * epoll set, and counts how many got what their kind should get. A fixed set of slots bounds the
 * clients in flight: a free slot starts the next kind of the mix, the connect result and the reads
 * arrive as epoll events, and the slot is freed once the client is judged. Every started client
 * ends as either correct or failed, by an event, an early error or its deadline. When no more may
 * start, the loop goes on until the last slot is free, then hands back the report.
 */
#include "mixed_load.hpp"

#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "owned_fd.hpp"
#include "tcp_table.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace greetline::systest {

namespace {

// Caps only the stored texts; the failure count itself goes on rising.
constexpr std::size_t kKeptFailures = 8;
constexpr std::size_t kLineSize = 11;
constexpr int kEventsPerWait = 256;
constexpr std::string_view kRequest = "EHLO soak.test\r\n";

enum class Phase { connecting, reading };

// One client in flight, reused for the next. inUse is set only once the socket is in the epoll
// set, and active_ counts exactly the slots that have it set.
struct Slot {
    OwnedFd fd;
    ClientKind kind = ClientKind::reader;
    Phase phase = Phase::connecting;
    std::string bytes;
    Clock::time_point giveUpAt;
    bool inUse = false;
};

// How a client's connection ended. The value connected means that the client itself chose to
// close, after its connect had succeeded.
enum class Ending { connected, endOfStream, reset, refused, otherError, timedOut };

const char* endingName(Ending ending)
{
    switch (ending) {
    case Ending::connected:
        return "closed by the client";
    case Ending::endOfStream:
        return "end of stream";
    case Ending::reset:
        return "reset";
    case Ending::refused:
        return "refused";
    case Ending::otherError:
        return "error";
    case Ending::timedOut:
        return "timed out";
    }
    return "?";
}

// A listener that goes away refuses new connections and resets those that
// were still queued, maybe before the client saw its connect finish. The
// kernel reports such a reset as EPIPE where it came after the client's own
// end was already half closed.
Ending endingOfConnectError(int code)
{
    switch (code) {
    case ECONNREFUSED:
        return Ending::refused;
    case ECONNRESET:
    case EPIPE:
        return Ending::reset;
    default:
        return Ending::otherError;
    }
}

// Keeps a reference to the options, so they must outlive the loop. One object is meant for one
// run, as the report and the counters are not cleared.
class LoadLoop {
public:
    explicit LoadLoop(const LoadOptions& options) : options_(options), slots_(options.inFlight) {}

    LoadReport run()
    {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_) {
            report_.setupError = std::string{"epoll_create1: "} + errnoText(errno);
            return report_;
        }
        if (options_.mix.empty()) {
            report_.setupError = "empty client mix";
            return report_;
        }
        const Clock::time_point startEnd = Clock::now() + options_.duration;
        const Clock::time_point leastEnd = Clock::now() + options_.leastClientsLimit;
        Clock::time_point nextTick = Clock::now();
        Clock::time_point nextSweep = Clock::now();
        // Bounded: every client has a deadline, and new ones stop at startEnd
        // (or leastEnd).
        for (;;) {
            const Clock::time_point now = Clock::now();
            // Keeps new clients coming past startEnd until leastClients have started, but no later
            // than leastEnd. With leastClients 500 and 300 started at startEnd, starting goes on
            // for the other 200.
            const bool tooFew = report_.started() < options_.leastClients && now < leastEnd;
            // A maxClients of 0 sets no limit, and an empty keepGoing never stops the load.
            const bool starting =
                (now < startEnd || tooFew)
                && (options_.maxClients == 0 || report_.started() < options_.maxClients)
                && (!options_.keepGoing || options_.keepGoing());
            if (starting) {
                fillSlots();
            }
            // Clients already in flight are still judged after starting has stopped, so on leaving
            // here correct() plus failed equals started().
            if (!starting && active_ == 0) {
                break;
            }
            waitOnce();
            if (options_.onTick && Clock::now() >= nextTick) {
                options_.onTick();
                nextTick = Clock::now() + options_.tickEvery;
            }
            // Looking at every slot on each turn would be wasted work, so a client may outlive its
            // deadline by about 100 ms.
            if (Clock::now() >= nextSweep) {
                sweepTimeouts();
                nextSweep = Clock::now() + 100ms;
            }
        }
        return report_;
    }

private:
    void fillSlots()
    {
        for (std::size_t index = 0; index < slots_.size(); ++index) {
            // Checked again for each slot because every start raises the count, even one that
            // fails at once. With maxClients 2000, 1990 started and 100 slots free, ten are
            // started and the rest stay free.
            if (options_.maxClients != 0 && report_.started() >= options_.maxClients) {
                return;
            }
            if (!slots_[index].inUse) {
                startClient(index);
            }
        }
    }

    // The slot becomes inUse only at the end. An error before that goes through fail or finish,
    // which close the socket and leave active_ alone, and the slot is tried again on the next turn
    // of the loop.
    void startClient(std::size_t index)
    {
        Slot& slot = slots_[index];
        // Goes round the mix in order: with the six entries of everyKind, the seventh client has
        // nextKind_ 6 and is a reader again.
        slot.kind = options_.mix[nextKind_++ % options_.mix.size()];
        slot.phase = Phase::connecting;
        slot.bytes.clear();
        slot.giveUpAt = Clock::now() + options_.clientBudget;
        // Counted before anything can fail, so that a client without a socket still counts towards
        // maxClients.
        ++report_.perKind[static_cast<std::size_t>(slot.kind)].started;

        slot.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!slot.fd) {
            fail(slot, std::string{"socket: "} + errnoText(errno));
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kServicePort);
        address.sin_addr.s_addr = htonl(kServiceAddress);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        const auto* generic = reinterpret_cast<const sockaddr*>(&address);
        // EINPROGRESS is the usual answer of a non-blocking connect. A connect that succeeds at
        // once takes the same path, since its socket is reported writable straight away.
        if (::connect(slot.fd.get(), generic, sizeof address) != 0 && errno != EINPROGRESS) {
            const int code = errno;
            finish(slot, endingOfConnectError(code), code);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.fd.get(), &event) != 0) {
            fail(slot, std::string{"epoll_ctl: "} + errnoText(errno));
            return;
        }
        slot.inUse = true;
        ++active_;
    }

    void waitOnce()
    {
        std::array<epoll_event, kEventsPerWait> events{};
        // The 10 ms limit lets run come back to its ticks, sweeps and end times when no socket is
        // ready, and paces it when every connect is refused at once. On an error ready is -1 and
        // the loop below does nothing.
        const int ready = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, 10);
        for (int i = 0; i < ready; ++i) {
            const auto& event = events[static_cast<std::size_t>(i)];
            Slot& slot = slots_[static_cast<std::size_t>(event.data.u64)];
            // Slots are refilled only by fillSlots, outside this loop, so an event of this batch
            // cannot reach a newer client.
            if (!slot.inUse) {
                continue;
            }
            if (slot.phase == Phase::connecting) {
                onConnected(slot, static_cast<std::size_t>(event.data.u64));
            } else {
                onReadable(slot);
            }
        }
    }

    void onConnected(Slot& slot, std::size_t index)
    {
        // Writable means only that the connect is over, not that it worked; SO_ERROR holds its
        // result, with 0 for success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(slot.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            finish(slot, endingOfConnectError(error), error);
            return;
        }
        switch (slot.kind) {
        case ClientKind::resetsAtOnce: {
            // Linger switched on with a time of zero makes the close in release send a reset
            // instead of an orderly end.
            const linger abortive{1, 0};
            static_cast<void>(
                ::setsockopt(slot.fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
            finish(slot, Ending::connected, 0);
            return;
        }
        case ClientKind::closesAtOnce:
            finish(slot, Ending::connected, 0);
            return;
        case ClientKind::sendsFirst:
            // A reset here shows up again on the read.
            static_cast<void>(
                ::send(slot.fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL));
            break;
        case ClientKind::reader:
        case ClientKind::readsOneByte:
            break;
        }
        slot.phase = Phase::reading;
        epoll_event event{};
        // The interest in EPOLLOUT must go: the set is level-triggered, and a connected socket is
        // nearly always writable, so every wait would return at once.
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, slot.fd.get(), &event) != 0) {
            fail(slot, std::string{"epoll_ctl: "} + errnoText(errno));
        }
    }

    void onReadable(Slot& slot)
    {
        std::array<char, 64> buffer{};
        // Asking for a single byte leaves the rest of the line unread in the kernel when this
        // client closes.
        const std::size_t want = slot.kind == ClientKind::readsOneByte ? 1 : buffer.size();
        // Bounded: a correct peer sends 11 bytes; more than a few reads is a fault anyway.
        for (int round = 0; round < 8; ++round) {
            const ssize_t got = ::recv(slot.fd.get(), buffer.data(), want, 0);
            if (got > 0) {
                slot.bytes.append(buffer.data(), static_cast<std::size_t>(got));
                if (slot.kind == ClientKind::readsOneByte) {
                    finish(slot, Ending::connected, 0);
                    return;
                }
                // Exactly 11 bytes read on, because the end of stream must still be seen. A
                // twelfth byte settles the matter, so the client fails without waiting for the
                // peer to close.
                if (slot.bytes.size() > kLineSize) {
                    finish(slot, Ending::otherError, 0);
                    return;
                }
                continue;
            }
            if (got == 0) {
                finish(slot, Ending::endOfStream, 0);
                return;
            }
            // Nothing more for now; the slot keeps its bytes and the next event goes on from
            // there.
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            const int code = errno;
            finish(slot, code == ECONNRESET ? Ending::reset : Ending::otherError, code);
            return;
        }
    }

    void sweepTimeouts()
    {
        const Clock::time_point now = Clock::now();
        for (Slot& slot : slots_) {
            // Covers both phases: a connect that never completes and a line that never ends.
            if (slot.inUse && now >= slot.giveUpAt) {
                finish(slot, Ending::timedOut, 0);
            }
        }
    }

    // Judges the client by its kind and frees its slot.
    void finish(Slot& slot, Ending ending, int code)
    {
        // Counted whatever the verdict, so a reader that gets a whole line and then a reset adds
        // to ones or twos and to failed.
        const bool wholeLine = isGreetingLine(slot.bytes);
        if (wholeLine) {
            ++(slot.bytes == kGreetingOne ? report_.ones : report_.twos);
        }
        bool correct = false;
        switch (slot.kind) {
        case ClientKind::reader:
            correct = wholeLine && ending == Ending::endOfStream;
            break;
        case ClientKind::sendsFirst:
            // Data the service never reads turns its close into a reset.
            correct = wholeLine && (ending == Ending::endOfStream || ending == Ending::reset);
            break;
        case ClientKind::readsOneByte:
            correct = slot.bytes == "2" && ending == Ending::connected;
            break;
        // These kinds read nothing, so a completed connect is all they can show.
        case ClientKind::resetsAtOnce:
        case ClientKind::closesAtOnce:
            correct = ending == Ending::connected;
            break;
        }
        if (!correct && options_.serviceMayStop) {
            // Only the service going away mid-load; a torn or wrong line never is.
            const bool prefix = kGreetingOne.substr(0, slot.bytes.size()) == slot.bytes
                                || kGreetingTwo.substr(0, slot.bytes.size()) == slot.bytes;
            // A timeout or any other error is not a quiet end. A reader reset after 5 of the 11
            // bytes stays failed too, as its bytes are neither empty nor a whole line.
            const bool quietEnd = ending == Ending::refused || ending == Ending::reset
                                  || ending == Ending::endOfStream;
            correct = (quietEnd && (slot.bytes.empty() || wholeLine))
                      || (slot.kind == ClientKind::readsOneByte && prefix);
        }
        if (correct) {
            ++report_.perKind[static_cast<std::size_t>(slot.kind)].correct;
        } else {
            std::string why = std::string{kindName(slot.kind)} + ": " + endingName(ending);
            if (code != 0) {
                why += std::string{" ("} + errnoText(code) + ")";
            }
            why += ", bytes \"" + slot.bytes + "\"";
            // This already frees the slot; the release below then finds nothing to do.
            fail(slot, why);
        }
        release(slot);
    }

    void fail(Slot& slot, const std::string& why)
    {
        ++report_.failed;
        if (report_.firstFailures.size() < kKeptFailures) {
            report_.firstFailures.push_back(why);
        }
        release(slot);
    }

    // May be called twice for one client, or before the slot was in use. The inUse test keeps
    // active_ from being lowered twice or below zero, where the unsigned count would wrap and run
    // would never see it reach 0.
    void release(Slot& slot)
    {
        if (slot.fd) {
            // Closing also drops it from the epoll set.
            slot.fd.reset();
        }
        if (slot.inUse) {
            slot.inUse = false;
            --active_;
        }
    }

    const LoadOptions& options_;
    // Sized once and never resized: the epoll events carry indexes into it, and the handlers hold
    // references to its elements.
    std::vector<Slot> slots_;
    OwnedFd epoll_;
    LoadReport report_;
    std::size_t active_ = 0;
    std::size_t nextKind_ = 0;
};

}  // namespace

const char* kindName(ClientKind kind)
{
    switch (kind) {
    case ClientKind::reader:
        return "reader";
    case ClientKind::sendsFirst:
        return "sends first";
    case ClientKind::resetsAtOnce:
        return "resets at once";
    case ClientKind::closesAtOnce:
        return "closes at once";
    case ClientKind::readsOneByte:
        return "reads one byte";
    }
    return "?";
}

// Six entries for five kinds: the plain reader comes twice and so makes up a third of the clients.
std::vector<ClientKind> everyKind()
{
    return {ClientKind::reader, ClientKind::sendsFirst,   ClientKind::resetsAtOnce,
            ClientKind::reader, ClientKind::closesAtOnce, ClientKind::readsOneByte};
}

std::size_t LoadReport::started() const
{
    std::size_t total = 0;
    for (const KindCount& count : perKind) {
        total += count.started;
    }
    return total;
}

std::size_t LoadReport::correct() const
{
    std::size_t total = 0;
    for (const KindCount& count : perKind) {
        total += count.correct;
    }
    return total;
}

// Gives one line of counts, then one indented line for each kept failure. The kinds' values serve
// as indexes into perKind, so they must run from 0 to kClientKinds - 1.
std::string summary(const LoadReport& report)
{
    std::string text;
    if (!report.setupError.empty()) {
        text += "setup: " + report.setupError + "; ";
    }
    for (std::size_t i = 0; i < kClientKinds; ++i) {
        text += std::string{kindName(static_cast<ClientKind>(i))} + " "
                + std::to_string(report.perKind[i].correct) + "/"
                + std::to_string(report.perKind[i].started) + " correct; ";
    }
    text += "lines: " + std::to_string(report.ones) + " x 1, " + std::to_string(report.twos)
            + " x 2; failed " + std::to_string(report.failed);
    for (const std::string& failure : report.firstFailures) {
        text += "\n  " + failure;
    }
    return text;
}

LoadReport runMixedLoad(const LoadOptions& options)
{
    return LoadLoop{options}.run();
}

// Fractions are allowed: "0.5" gives half a second, cut to whole ticks of the clock.
Clock::duration secondsFromEnvironment(const char* name, int fallbackSeconds)
{
    const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets it
    if (text == nullptr) {
        return std::chrono::seconds{fallbackSeconds};
    }
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Written as a negated comparison so that NaN also takes the fallback, along with zero,
    // negative values, text without a number and anything above 86400 seconds, one day.
    if (end == text || !(seconds > 0.0) || seconds > 86400.0) {
        return std::chrono::seconds{fallbackSeconds};
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>{seconds});
}

}  // namespace greetline::systest
