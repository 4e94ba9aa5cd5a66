#pragma once

namespace greetline {

// fcntl(2) helpers for descriptors made without SOCK_CLOEXEC/SOCK_NONBLOCK.
// Each returns 0 or the errno of the failed call.
int setCloseOnExec(int fd) noexcept;
int setNonBlocking(int fd) noexcept;

}  // namespace greetline
