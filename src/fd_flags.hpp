#pragma once

namespace greetline {

// fcntl(2) helpers for descriptors made without SOCK_CLOEXEC/SOCK_NONBLOCK.
// Each returns 0 or the errno of the failed call.
int setCloseOnExec(int fd) noexcept;
int setNonBlocking(int fd) noexcept;

// Sets or clears O_NONBLOCK with a single F_SETFL, which replaces every
// status flag: only for a descriptor that carries no other (the listener).
int setStatusNonBlocking(int fd, bool nonBlocking) noexcept;

}  // namespace greetline
