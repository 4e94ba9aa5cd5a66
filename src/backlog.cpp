#include "backlog.hpp"

#include "unique_fd.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace greetline {

namespace {

// Values at or above this are treated as garbage rather than a size.
constexpr long kImplausibleBacklog = 0xFFFFFF;

constexpr bool isSeparator(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

}  // namespace

int parseBacklog(std::string_view contents) noexcept
{
    if (contents.empty()) {
        return kFallbackBacklog;  // no line at all
    }
    std::string_view line = contents.substr(0, contents.find('\n'));
    std::size_t pos = 0;
    while (pos < line.size() && isSeparator(line[pos])) {
        ++pos;
    }
    if (pos == line.size() || !isDigit(line[pos])) {
        return kFallbackBacklog;
    }
    long value = 0;
    for (; pos < line.size() && isDigit(line[pos]); ++pos) {
        value = value * 10 + (line[pos] - '0');
        if (value >= kImplausibleBacklog) {
            return kFallbackBacklog;
        }
    }
    if (value == 0) {
        return kFallbackBacklog;
    }
    return value > kMaxBacklog ? kMaxBacklog : static_cast<int>(value);
}

int readBacklog(const char* path) noexcept
{
    const UniqueFd file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (!file) {
        return kFallbackBacklog;
    }
    // The first line is all that matters; a real somaxconn is a few bytes.
    std::array<char, 512> buffer{};
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t got = ::read(file.get(), buffer.data() + used, buffer.size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
        if (std::string_view{buffer.data(), used}.find('\n') != std::string_view::npos) {
            break;
        }
    }
    return parseBacklog({buffer.data(), used});
}

}  // namespace greetline
