#include "greeting.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace greetline {

WriteOutcome writeGreeting(int fd, Greeting& greeting) noexcept
{
    const GreetingLine line = greetingLine(greeting.digit);
    while (greeting.sent < line.size()) {
        // MSG_NOSIGNAL: a peer that has gone must never end the process.
        const ssize_t written =
            ::send(fd, line.data() + greeting.sent, line.size() - greeting.sent, MSG_NOSIGNAL);
        if (written > 0) {
            greeting.sent += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            return WriteOutcome::wouldBlock;
        } else {
            break;  // reset or gone
        }
    }
    return WriteOutcome::finished;
}

}  // namespace greetline
