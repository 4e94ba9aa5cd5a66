#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace greetline {

// setsockopt of an int option: 0, or the errno of the failure.
inline int setIntOption(int fd, int level, int option, int value) noexcept
{
    return ::setsockopt(fd, level, option, &value, sizeof value) < 0 ? errno : 0;
}

// For a descriptor made without SOCK_CLOEXEC, the flag refused. Nothing
// here execs, so a failure to mark it is not fatal and is dropped.
inline void markCloseOnExec(int fd) noexcept
{
    static_cast<void>(::fcntl(fd, F_SETFD, FD_CLOEXEC));
}

}  // namespace greetline
