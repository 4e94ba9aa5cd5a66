#pragma once

#include "listener.hpp"
#include "sys_error.hpp"

namespace greetline {

// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC, or plain accept and fcntl where
// the kernel or a sandbox refuses accept4.
Result<UniqueFd> acceptConnection(int listenerFd) noexcept;

// TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPINTVL then TCP_KEEPIDLE; results dropped,
// since a connection that refuses an option is still worth answering.
void configureConnection(int fd) noexcept;

// Accepts and starts a greeting for every connection until an accept fails
// in a way that ends the service; returns that failure.
SysError serveConnections(Listener& listener) noexcept;

}  // namespace greetline
