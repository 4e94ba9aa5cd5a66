/*
 * Adds one flag to a descriptor by reading its current flags and writing them back with the new
 * one included, so that those already set survive.
 */
#include "fd_flags.hpp"

#include <cerrno>
#include <fcntl.h>

namespace greetline {

namespace {

int addFlag(int fd, int getCommand, int setCommand, int flag) noexcept
{
    const int flags = ::fcntl(fd, getCommand);
    if (flags < 0) {
        return errno;
    }
    // Already set, so the second system call is spared.
    if ((flags & flag) != 0) {
        return 0;
    }
    return ::fcntl(fd, setCommand, flags | flag) < 0 ? errno : 0;
}

}  // namespace

int setCloseOnExec(int fd) noexcept
{
    return addFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC);
}

int setNonBlocking(int fd) noexcept
{
    return addFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK);
}

}  // namespace greetline
