#include "standard_fds.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace greetline {

void openMissingStandardDescriptors() noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so open returns this one.
        // If it fails there is nothing better to do than to go on.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened > STDERR_FILENO) {
            static_cast<void>(::close(opened));
        }
    }
}

}  // namespace greetline
