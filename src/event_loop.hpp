#pragma once

#include "sys_error.hpp"
#include "unique_fd.hpp"

#include <cstdint>

namespace greetline {

// The one epoll instance of the service: it wakes the accept loop when the
// listener has a connection, and resumes greetings whose write would block.
class EventLoop {
public:
    static Result<EventLoop> create() noexcept;

    // Makes waitForListener return while the listener has a connection
    // queued; 0 or errno.
    int watchListener(int fd) noexcept;

    // Parks a connection until it is writable, with the state it needs to
    // go on. The connection is owned by the loop until it is resumed.
    // Returns false (and closes the connection) where epoll cannot take it.
    bool parkWriter(UniqueFd connection, std::uint32_t state) noexcept;

    // Waits until the listener is readable, resuming parked connections that
    // become writable meanwhile. Returns the errno of a failed wait, else 0.
    int waitForListener() noexcept;

    // Whether some greeting waits in the loop to be resumed.
    [[nodiscard]] bool hasParked() const noexcept { return parked_ > 0; }

private:
    explicit EventLoop(UniqueFd epoll) noexcept : epoll_(std::move(epoll)) {}

    UniqueFd epoll_;
    int listenerFd_ = -1;
    int parked_ = 0;
};

}  // namespace greetline
