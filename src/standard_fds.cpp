#include "standard_fds.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace greetline {

namespace {

// A descriptor that reads and writes nothing. /dev/null first; where there
// is none (a bare chroot or container with an empty /dev), a path-only
// descriptor of the root directory, on which every read and write fails
// with EBADF: an error line written to it is lost, as into /dev/null, and
// the process goes on to exit 0. The root directory is there in any mount
// namespace.
int openPlaceholder() noexcept
{
    const int devNull = ::open("/dev/null", O_RDWR);
    return devNull >= 0 ? devNull : ::open("/", O_PATH);
}

}  // namespace

void openMissingStandardDescriptors() noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so open returns this one.
        // If it fails there is nothing better to do than to go on.
        const int opened = openPlaceholder();
        if (opened > STDERR_FILENO) {
            static_cast<void>(::close(opened));
        }
    }
}

}  // namespace greetline
