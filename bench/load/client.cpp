/*
 * Opens loopback connections to a server, reads each short reply to end of file, and records
 * latency, verdict and CPU cost. runClosedLoop keeps a fixed set of slots busy, while runBurst
 * gives every connection its own slot and then collects. Both go through launch, which puts the
 * socket in the epoll set, then waitEvents and service; finish closes an ended connection and
 * frees its slot. A launch that fails is counted there and never occupies a slot. Latency is
 * recorded only between beginInterval and endInterval, whereas errors count at any time.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace greetline::load {

namespace {

constexpr std::uint16_t kServerPort = 10038;
constexpr std::uint32_t kServerAddress = 0x7F000001;  // 127.0.0.1
// Sources 127.0.0.2 .. 127.0.0.250: with ~28,000 ports each, a 4-tuple comes
// round again only after minutes, long past its TIME_WAIT.
constexpr std::uint32_t kFirstSource = 0x7F000002;
constexpr std::uint32_t kSourceCount = 249;
// A scan visits every slot, so it runs at most once in 100 ms; a time-out can be noticed about
// that much late.
constexpr std::uint64_t kExpiryScanNs = 100'000'000;
constexpr int kEventsPerWait = 512;
constexpr std::string_view kReplyOne = "200 smtp1:\n";
constexpr std::string_view kReplyTwo = "200 smtp2:\n";

std::uint64_t secondsToNs(double seconds) noexcept
{
    return static_cast<std::uint64_t>(seconds * 1e9);
}

double ownCpuMicroseconds() noexcept
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) noexcept
{
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address);
    return out;
}

}  // namespace

std::uint64_t monotonicNs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U
           + static_cast<std::uint64_t>(now.tv_nsec);
}

LoadClient::LoadClient(const Options& options, int epollFd)
    : options_{options},
      epollFd_{epollFd},
      probe_{options.serverPids},
      timeoutNs_{secondsToNs(options.timeoutSeconds)}
{}

bool LoadClient::launch(std::size_t slot, RunReport& report)
{
    Slot& s = slots_[slot];
    // Counted before anything can fail, so a run by count ends even when every socket call is
    // refused.
    ++report.attempted;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        report.errors.add("socket_" + errnoName(errno));
        return false;
    }
    // The port is picked at connect time, against the full 4-tuple, so one
    // source address is not limited to one range of ports per destination.
    const int on = 1;
    static_cast<void>(::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on));
    const sockaddr_in source = ipv4(kFirstSource + nextSource_, 0);
    nextSource_ = (nextSource_ + 1) % kSourceCount;
    const sockaddr_in server = ipv4(kServerAddress, kServerPort);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) < 0) {
        report.errors.add("bind_" + errnoName(errno));
        ::close(fd);
        return false;
    }
    // Latency starts just before connect, so it covers the handshake, the reply and the server's
    // close, but not the socket setup.
    s.startNs = monotonicNs();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0
        && errno != EINPROGRESS) {
        report.errors.add("connect_" + errnoName(errno));
        ::close(fd);
        return false;
    }
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    // The server speaks first, so readability alone says the connection is
    // up; a refused or reset one shows as an error event.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = slot;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) < 0) {
        report.errors.add("epoll_ctl_" + errnoName(errno));
        ::close(fd);
        return false;
    }
    // Set only once nothing more can fail: fd >= 0 is what marks a slot as live for waitEvents and
    // expire.
    s.fd = fd;
    s.length = 0;
    ++inFlight_;
    return true;
}

bool LoadClient::service(std::size_t slot, std::uint64_t now, RunReport& report)
{
    Slot& s = slots_[slot];
    // The cap keeps one connection from holding the loop. Registration is level-triggered, so data
    // left unread brings the slot back at the next wait.
    for (int reads = 0; reads < 8; ++reads) {
        // A full buffer must be caught before read, because a request for 0 bytes returns 0 and
        // would look like end of file. A valid reply is 11 bytes, so 16 is already too long.
        if (s.length == kReplyCapacity) {
            finish(slot, "long_reply", now, report);
            return true;
        }
        const ssize_t got = ::read(s.fd, s.reply.data() + s.length, kReplyCapacity - s.length);
        if (got > 0) {
            s.length = static_cast<std::uint8_t>(s.length + got);
            continue;
        }
        // Only end of file completes a reply, since more bytes could still follow the 11 expected.
        // For example, 11 wrong bytes are bad_reply, 5 are short_reply and 13 are long_reply.
        if (got == 0) {
            const std::string_view reply{s.reply.data(), s.length};
            const char* failure = nullptr;
            if (reply == kReplyOne) {
                ++report.digitOne;
            } else if (reply == kReplyTwo) {
                ++report.digitTwo;
            } else if (reply.empty()) {
                failure = "no_reply";
            } else if (reply.size() < kReplyOne.size()) {
                failure = "short_reply";
            } else if (reply.size() > kReplyOne.size()) {
                failure = "long_reply";
            } else {
                failure = "bad_reply";
            }
            finish(slot, failure, now, report);
            return true;
        }
        if (errno == EAGAIN) {
            return false;
        }
        if (errno != EINTR) {
            const std::string kind = "read_" + errnoName(errno);
            finish(slot, kind.c_str(), now, report);
            return true;
        }
    }
    return false;
}

// Ends a live slot, with a null failure meaning success. A success outside the measured interval
// leaves completed and latency untouched, while a failure is counted in every phase.
void LoadClient::finish(std::size_t slot, const char* failure, std::uint64_t now, RunReport& report)
{
    Slot& s = slots_[slot];
    if (failure != nullptr) {
        report.errors.add(failure);
    } else if (measuring_) {
        ++report.completed;
        report.latency.add(now - s.startNs);
        lastSuccessNs_ = now;
    }
    ::close(s.fd);  // also leaves the epoll set
    s.fd = -1;
    --inFlight_;
    idle_.push_back(slot);
}

void LoadClient::expire(std::uint64_t now, RunReport& report)
{
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
        // A connection started after `now` was taken is not overdue.
        const Slot& s = slots_[slot];
        if (s.fd >= 0 && now > s.startNs && now - s.startNs > timeoutNs_) {
            finish(slot, "timeout", now, report);
        }
    }
}

int LoadClient::waitEvents(int timeoutMs, std::uint64_t& now, RunReport& report)
{
    std::array<epoll_event, kEventsPerWait> events{};
    const int ready = ::epoll_wait(epollFd_, events.data(), kEventsPerWait, timeoutMs);
    // One reading serves the whole batch, taken after the wait so that it is not earlier than the
    // start of any slot in it. Replies in one batch are therefore timed to the same instant.
    now = monotonicNs();
    for (int i = 0; i < ready; ++i) {
        const auto slot = static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data.u64);
        if (slots_[slot].fd >= 0) {
            service(slot, now, report);
        }
    }
    return ready;
}

void LoadClient::beginInterval(std::uint64_t now, RunReport& report)
{
    static_cast<void>(report);
    measuring_ = true;
    intervalStart_ = now;
    serverCpuAtStart_ = probe_.enabled() ? probe_.cpuMicroseconds() : -1.0;
    clientCpuAtStart_ = ownCpuMicroseconds();
}

void LoadClient::endInterval(std::uint64_t now, RunReport& report)
{
    measuring_ = false;
    report.measuredSeconds = static_cast<double>(now - intervalStart_) / 1e9;
    if (probe_.enabled()) {
        const double cpu = probe_.cpuMicroseconds();
        // If either reading is negative the difference means nothing, so the report keeps -1 and
        // the printed line leaves the server figures out.
        report.serverCpuMicroseconds =
            cpu < 0.0 || serverCpuAtStart_ < 0.0 ? -1.0 : cpu - serverCpuAtStart_;
    }
    report.clientCpuMicroseconds = ownCpuMicroseconds() - clientCpuAtStart_;
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one epoll loop, read in one place
void LoadClient::runClosedLoop(RunReport& report)
{
    const bool byDuration = options_.durationSeconds > 0.0;
    slots_.assign(static_cast<std::size_t>(options_.concurrency), Slot{});
    for (std::size_t slot = slots_.size(); slot > 0; --slot) {
        idle_.push_back(slot - 1);
    }
    report.latency.reserve(byDuration ? 1U << 20U : static_cast<std::size_t>(options_.count));

    std::uint64_t now = monotonicNs();
    const std::uint64_t warmEnd = now + secondsToNs(options_.warmupSeconds);
    const std::uint64_t measureEnd = warmEnd + secondsToNs(options_.durationSeconds);
    std::uint64_t drainDeadline = 0;
    std::uint64_t nextExpiry = now + kExpiryScanNs;
    if (options_.warmupSeconds == 0.0) {
        beginInterval(now, report);
    }
    std::vector<std::size_t> retry;
    // Bounded by the clock: every pass either reaches a deadline or waits.
    for (;;) {
        // launching_ is tested too, because endInterval clears measuring_ and the interval would
        // otherwise begin again during the drain.
        if (!measuring_ && launching_ && now >= warmEnd) {
            beginInterval(now, report);
        }
        if (byDuration && launching_ && now >= measureEnd) {
            endInterval(now, report);
            launching_ = false;
        }
        if (!byDuration && launching_ && report.attempted >= options_.count) {
            launching_ = false;
        }
        if (launching_) {
            // Launches draw from the swapped-out list, while a failed slot goes back to idle_,
            // which this pass no longer reads. A launch that keeps failing is thus retried once
            // per pass instead of spinning here.
            retry.swap(idle_);
            while (!retry.empty() && launching_) {
                const std::size_t slot = retry.back();
                retry.pop_back();
                if (!launch(slot, report)) {
                    idle_.push_back(slot);
                }
                launching_ = byDuration || report.attempted < options_.count;
            }
            idle_.insert(idle_.end(), retry.begin(), retry.end());
            retry.clear();
        }
        // Set once, on the first pass after launching stops, so the drain lasts about one timeout
        // at most.
        if (!launching_ && drainDeadline == 0) {
            drainDeadline = now + timeoutNs_;
        }
        if (!launching_ && (inFlight_ == 0 || now >= drainDeadline)) {
            break;
        }
        if (now >= nextExpiry) {
            expire(now, report);
            nextExpiry = now + kExpiryScanNs;
        }
        waitEvents(launching_ ? 1 : 10, now, report);
    }
    // The largest possible time makes every live slot overdue, so whatever outlasted the drain is
    // closed and counted as a timeout.
    expire(~std::uint64_t{0}, report);
    if (!byDuration) {
        endInterval(now, report);
    }
}

void LoadClient::runBurst(RunReport& report)
{
    const auto count = static_cast<std::size_t>(options_.count);
    slots_.assign(count, Slot{});
    report.latency.reserve(count);
    // Done before the first connection, so the peak read later belongs to the burst. If a reset
    // fails, peakRssKib stays -1.
    const bool peakReset = probe_.enabled() && probe_.resetPeakRss();

    std::uint64_t now = monotonicNs();
    beginInterval(now, report);
    for (std::size_t slot = 0; slot < count; ++slot) {
        static_cast<void>(launch(slot, report));
    }
    idle_.clear();  // a burst never reuses a slot
    // Gives the interval zero length, not an unsigned wrap, if no reply succeeds.
    lastSuccessNs_ = now;
    const std::uint64_t deadline = now + timeoutNs_;
    std::uint64_t nextExpiry = now + kExpiryScanNs;
    while (inFlight_ > 0 && now < deadline) {
        waitEvents(10, now, report);
        if (now >= nextExpiry) {
            expire(now, report);
            nextExpiry = now + kExpiryScanNs;
        }
    }
    // The burst lasts until its last answer, however long the stragglers wait.
    endInterval(lastSuccessNs_, report);
    expire(~std::uint64_t{0}, report);
    if (peakReset) {
        report.peakRssKib = probe_.peakRssKib();
    }
}

}  // namespace greetline::load
