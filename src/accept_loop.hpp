#pragma once

#include "sys_error.hpp"
#include "unique_fd.hpp"

namespace greetline {

// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC, or plain accept and fcntl where
// the kernel or a sandbox refuses accept4. The connection is non-blocking so
// that a greeting the send buffer cannot take never holds up the loop.
Result<UniqueFd> acceptConnection(int listenerFd) noexcept;

// TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPINTVL then TCP_KEEPIDLE; results dropped,
// since a connection that refuses an option is still worth answering.
void configureConnection(int fd) noexcept;

// Accepts and greets every connection until an accept fails in a way that
// ends the service; returns that failure.
SysError serveConnections(int listenerFd) noexcept;

}  // namespace greetline
