#include "backlog.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace greetline {

int readBacklog(const char* path) noexcept
{
    // Values at or above this are treated as garbage rather than a size.
    constexpr long kImplausibleBacklog = 0xFFFFFF;
    const UniqueFd file{::open(path, O_RDONLY | O_CLOEXEC)};
    std::array<char, 64> buffer{};
    long value = -1;  // no digit yet
    for (bool more = static_cast<bool>(file); more;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        more = got > 0;
        for (const char c :
             std::string_view{buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0}) {
            if (c >= '0' && c <= '9') {
                value = std::max(value, 0L) * 10 + (c - '0');
                if (value < kImplausibleBacklog) {
                    continue;
                }
            } else if (value < 0 && (c == ' ' || c == '\t' || c == '\r')) {
                continue;  // the separators before the field; a line feed ends the first line
            }
            more = false;  // the field has ended, or the first line holds none
            break;
        }
    }
    if (value <= 0 || value >= kImplausibleBacklog) {
        return kFallbackBacklog;
    }
    return value > kMaxBacklog ? kMaxBacklog : static_cast<int>(value);
}

}  // namespace greetline
