#include "greeting.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace greetline {

WriteOutcome writeGreeting(int fd, Greeting& greeting) noexcept
{
    const GreetingLine line = greetingLine(greeting.digit);
    ssize_t written = 0;
    do {
        // MSG_NOSIGNAL: a peer that has gone must never end the process.
        written =
            ::send(fd, line.data() + greeting.sent, line.size() - greeting.sent, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written > 0) {
        greeting.sent = static_cast<std::uint16_t>(greeting.sent + written);
        return greeting.sent < line.size() ? WriteOutcome::wouldBlock : WriteOutcome::finished;
    }
    // Anything but a full buffer is a reset or a peer gone: close it.
    return written < 0 && errno == EAGAIN ? WriteOutcome::wouldBlock : WriteOutcome::finished;
}

}  // namespace greetline
