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

bool BacklogScanner::feed(std::string_view bytes) noexcept
{
    for (const char c : bytes) {
        if (state_ == State::decided) {
            break;
        }
        if (state_ == State::beforeField) {
            if (isDigit(c)) {
                state_ = State::inDigits;
                value_ = c - '0';
            } else if (c == '\n' || !isSeparator(c)) {
                state_ = State::decided;  // the first line holds no number
            }
            continue;
        }
        if (!isDigit(c)) {
            decided_ = result();
            state_ = State::decided;
            continue;
        }
        value_ = value_ * 10 + (c - '0');
        if (value_ >= kImplausibleBacklog) {
            state_ = State::decided;  // decided_ is still the fallback
        }
    }
    return state_ == State::decided;
}

int BacklogScanner::result() const noexcept
{
    switch (state_) {
    case State::beforeField:
        return kFallbackBacklog;  // no line, or only separators
    case State::inDigits:
        if (value_ == 0) {
            return kFallbackBacklog;
        }
        return value_ > kMaxBacklog ? kMaxBacklog : static_cast<int>(value_);
    case State::decided:
        break;
    }
    return decided_;
}

int parseBacklog(std::string_view contents) noexcept
{
    BacklogScanner scanner;
    static_cast<void>(scanner.feed(contents));
    return scanner.result();
}

int readBacklog(const char* path) noexcept
{
    const UniqueFd file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (!file) {
        return kFallbackBacklog;
    }
    BacklogScanner scanner;
    std::array<char, 512> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || scanner.feed({buffer.data(), static_cast<std::size_t>(got)})) {
            return scanner.result();
        }
    }
}

}  // namespace greetline
