#pragma once

#include "sys_error.hpp"

namespace greetline {

// Accepts and greets every connection until an accept fails in a way that
// ends the service; returns that failure.
SysError serveConnections(int listenerFd) noexcept;

}  // namespace greetline
