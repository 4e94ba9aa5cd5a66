/*
 * Plays the client side of TCP connections to an endpoint, one at a time or many at once, and
 * records how each connection ended and which bytes arrived. A connection starts non-blocking, is
 * confirmed through SO_ERROR, and is then read step by step until end of stream, an error or the
 * deadline. One deadline covers all phases of a run, so a slow connect leaves less time for
 * reading. Further helpers take the port so that another bind can meet it in use, and raise this
 * process's descriptor limit before a large load. Failures that are reported through errno keep it
 * intact across the closing of the socket.
 */
#include "client.hpp"

#include "errno_text.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace greetline::systest {

namespace {

// Room for either address family together with the length actually used, since connect and bind
// need the exact size of the family's own structure and not that of the storage.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    [[nodiscard]] const sockaddr* get() const
    {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        return reinterpret_cast<const sockaddr*>(&storage);
    }
};

SocketAddress toSocketAddress(const Endpoint& endpoint)
{
    SocketAddress address;
    if (endpoint.family == Endpoint::Family::ipv4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(endpoint.port);
        in.sin_addr.s_addr = htonl(endpoint.ipv4);
        std::memcpy(&address.storage, &in, sizeof in);
        address.length = sizeof in;
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(endpoint.port);
        in6.sin6_addr = in6addr_loopback;
        std::memcpy(&address.storage, &in6, sizeof in6);
        address.length = sizeof in6;
    }
    return address;
}

int familyOf(const Endpoint& endpoint)
{
    return endpoint.family == Endpoint::Family::ipv4 ? AF_INET : AF_INET6;
}

// Starts a non-blocking connect; returns the socket or an empty one with errno set.
OwnedFd startConnect(const Endpoint& endpoint)
{
    OwnedFd fd{::socket(familyOf(endpoint), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!fd) {
        return fd;
    }
    const SocketAddress address = toSocketAddress(endpoint);
    // EINPROGRESS is the normal answer of a non-blocking connect, so the socket is kept and
    // finishConnect learns the outcome later.
    if (::connect(fd.get(), address.get(), address.length) != 0 && errno != EINPROGRESS) {
        // Closing the socket may change errno, so the code of the failed connect is saved first
        // and put back for the caller.
        const int code = errno;
        fd.reset();
        errno = code;
    }
    return fd;
}

// 0 once connected, else the errno of the attempt (ETIMEDOUT at the deadline).
int finishConnect(int fd, const Deadline& deadline)
{
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, deadline.pollMillis());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ready == 0 ? ETIMEDOUT : errno;
        }
        // Writability only says that the attempt is over, not that it succeeded. SO_ERROR tells
        // which: 0 when connected, or a code such as ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return errno;
        }
        return error;
    }
}

// Sends as much as the peer takes before the deadline and reports nothing about a shortfall.
// MSG_NOSIGNAL keeps a vanished peer from ending the test process with SIGPIPE.
void sendAll(int fd, const std::string& bytes, const Deadline& deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size() && !deadline.passed()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A full send buffer is waited out with poll instead of spinning; the loop condition then
        // checks the deadline again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{fd, POLLOUT, 0};
            static_cast<void>(::poll(&entry, 1, deadline.pollMillis()));
            continue;
        }
        return;  // a reset here shows up again when reading
    }
}

// One read step; false once the result is final.
bool readStep(int fd, ClientResult& result)
{
    std::array<char, 4096> buffer{};
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got > 0) {
        result.bytes.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }
    if (got == 0) {
        result.ending = ClientResult::Ending::endOfStream;
        return false;
    }
    if (errno == EAGAIN || errno == EINTR) {
        return true;
    }
    result.error = errno;
    result.ending =
        errno == ECONNRESET ? ClientResult::Ending::reset : ClientResult::Ending::failed;
    return false;
}

void closeWithReset(OwnedFd& fd)
{
    // Lingering switched on with a timeout of zero makes close drop the connection with a reset
    // instead of the usual orderly FIN.
    const linger abortive{1, 0};
    static_cast<void>(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
    fd.reset();
}

}  // namespace

std::string describe(const Endpoint& endpoint)
{
    if (endpoint.family == Endpoint::Family::ipv6) {
        return "[::1]:" + std::to_string(endpoint.port);
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    const in_addr address{htonl(endpoint.ipv4)};
    ::inet_ntop(AF_INET, &address, text.data(), text.size());
    return std::string{text.data()} + ":" + std::to_string(endpoint.port);
}

std::string describe(const ClientResult& result)
{
    // Indexed by the numeric value of the ending, so the order here must follow that of the
    // enumerators.
    static constexpr std::array kEndings{"not connected", "end of stream", "reset",
                                         "timed out",     "failed",        "closed by us"};
    std::string text = kEndings[static_cast<std::size_t>(result.ending)];
    if (result.error != 0) {
        text += std::string{" ("} + errnoText(result.error) + ")";
    }
    text += ", " + std::to_string(result.bytes.size()) + " bytes";
    return text;
}

// Runs one client to its end: connect, send if there is something to send, call the hook, then
// close, reset or read. Bytes received before a timeout or reset stay in the result.
ClientResult runClient(const ClientOptions& options)
{
    const Deadline deadline{options.budget};
    ClientResult result;
    OwnedFd fd = startConnect(options.endpoint);
    if (!fd) {
        result.error = errno;
        return result;
    }
    if (const int error = finishConnect(fd.get(), deadline); error != 0) {
        result.error = error;
        return result;
    }
    // Holds for the two early closes below; the read loop replaces it on every way out.
    result.ending = ClientResult::Ending::closedByUs;
    if (!options.sendFirst.empty()) {
        sendAll(fd.get(), options.sendFirst, deadline);
    }
    if (options.afterSending) {
        options.afterSending();
    }
    if (options.after == AfterConnect::closeAtOnce) {
        fd.reset();
        return result;
    }
    if (options.after == AfterConnect::resetAtOnce) {
        closeWithReset(fd);
        return result;
    }
    for (;;) {
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, deadline.pollMillis());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.ending = ClientResult::Ending::timedOut;
            return result;
        }
        if (!readStep(fd.get(), result)) {
            return result;
        }
    }
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one epoll loop, read in one place
std::vector<ClientResult> runConcurrentClients(std::size_t count, const Endpoint& endpoint,
                                               Clock::duration budget)
{
    const Deadline deadline{budget};
    std::vector<ClientResult> results(count);
    std::vector<OwnedFd> sockets(count);
    std::vector<bool> connecting(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        sockets[i] = startConnect(endpoint);
        if (!sockets[i]) {
            results[i].error = errno;
            continue;
        }
        connecting[i] = true;
        results[i].ending = ClientResult::Ending::timedOut;  // until it ends otherwise
    }
    // Rebuilt each round and kept in step: owners[k] is the client behind entries[k]. With client
    // 1 of 0 to 2 finished, entries 0 and 1 belong to clients 0 and 2.
    std::vector<pollfd> entries;
    std::vector<std::size_t> owners;
    for (;;) {
        entries.clear();
        owners.clear();
        for (std::size_t i = 0; i < count; ++i) {
            if (sockets[i]) {
                entries.push_back(
                    {sockets[i].get(), static_cast<short>(connecting[i] ? POLLOUT : POLLIN), 0});
                owners.push_back(i);
            }
        }
        if (entries.empty()) {
            break;
        }
        const int ready = ::poll(entries.data(), entries.size(), deadline.pollMillis());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;  // the rest stay timedOut
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].revents == 0) {
                continue;
            }
            const std::size_t i = owners[k];
            if (connecting[i]) {
                int error = 0;
                socklen_t length = sizeof error;
                static_cast<void>(
                    ::getsockopt(sockets[i].get(), SOL_SOCKET, SO_ERROR, &error, &length));
                // From the next round on this client is polled for input instead of for
                // writability.
                connecting[i] = false;
                if (error != 0) {
                    results[i].ending = ClientResult::Ending::notConnected;
                    results[i].error = error;
                    sockets[i].reset();
                }
                continue;
            }
            if (!readStep(sockets[i].get(), results[i])) {
                sockets[i].reset();
            }
        }
    }
    return results;
}

// Binds the port and, if asked, listens on it too. The port stays taken while the returned
// descriptor is open; on failure the result is empty and errno tells why.
OwnedFd occupyPort(const Endpoint& endpoint, Occupant occupant)
{
    OwnedFd fd{::socket(familyOf(endpoint), SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd) {
        return fd;
    }
    const SocketAddress address = toSocketAddress(endpoint);
    if (::bind(fd.get(), address.get(), address.length) != 0
        || (occupant == Occupant::listening && ::listen(fd.get(), 16) != 0)) {
        const int code = errno;
        fd.reset();
        errno = code;
    }
    return fd;
}

std::string raiseOpenFileLimit(rlim_t wanted)
{
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return std::string{"getrlimit: "} + errnoText(errno);
    }
    if (current.rlim_cur >= wanted) {
        return {};
    }
    // The hard limit is raised only if it is below the wanted value, which needs privilege, and is
    // never lowered. Wanting 656 with a hard limit of 4096 gives 656 and 4096; with a hard limit
    // of 512 it gives 656 for both.
    rlimit raised{wanted, current.rlim_max < wanted ? wanted : current.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return "cannot raise RLIMIT_NOFILE to " + std::to_string(wanted) + ": " + errnoText(errno);
    }
    return {};
}

std::string roomForClients(std::size_t clients)
{
    // Headroom for descriptors other than the clients' sockets: 400 clients ask for a limit of
    // 656.
    constexpr rlim_t kHarnessDescriptors = 256;
    const std::string why = raiseOpenFileLimit(clients + kHarnessDescriptors);
    if (why.empty()) {
        return {};
    }
    // Appended, not "..." + std::string: GCC 12 takes the latter's insert at
    // the front for an overlapping copy (-Wrestrict) on some targets.
    std::string reason{"cannot open "};
    reason.append(std::to_string(clients)).append(" clients at once: ").append(why);
    return reason;
}

}  // namespace greetline::systest
