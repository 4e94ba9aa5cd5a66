#include "connection.hpp"

#include "event_loop.hpp"
#include "random_source.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace greetline {

namespace {

// A parked greeting is its digit and how many bytes already went out.
constexpr std::uint32_t packState(int digit, std::size_t sent) noexcept
{
    return static_cast<std::uint32_t>(digit) | (static_cast<std::uint32_t>(sent) << 8U);
}

void writeGreeting(UniqueFd connection, int digit, std::size_t sent, EventLoop& loop) noexcept
{
    const GreetingLine line = greetingLine(digit);
    while (sent < line.size()) {
        // MSG_NOSIGNAL: a peer that has gone must never end the process.
        const ssize_t written =
            ::send(connection.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            static_cast<void>(loop.parkWriter(std::move(connection), packState(digit, sent)));
            return;
        } else {
            break;  // reset or gone: the client is past caring
        }
    }
    // connection closes here with a plain close: no shutdown, no linger.
}

}  // namespace

void handleConnection(UniqueFd connection, EventLoop& loop) noexcept
{
    const int digit = static_cast<int>(sharedRandom().below(2)) + 1;
    writeGreeting(std::move(connection), digit, 0, loop);
}

void resumeGreeting(UniqueFd connection, std::uint32_t state, EventLoop& loop) noexcept
{
    writeGreeting(std::move(connection), static_cast<int>(state & 0xFFU), (state >> 8U) & 0xFFU,
                  loop);
}

}  // namespace greetline
