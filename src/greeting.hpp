#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace greetline {

inline constexpr std::size_t kGreetingSize = 11;
using GreetingLine = std::array<char, kGreetingSize>;

// "200 smtp<digit>:\n" for a digit of 1 or 2.
constexpr GreetingLine greetingLine(int digit) noexcept
{
    return {'2', '0', '0', ' ', 's', 'm', 't', 'p', static_cast<char>('0' + digit), ':', '\n'};
}

// One connection's greeting: its digit and how much of the line went out.
// Four bytes, so that a greeting that waits travels beside its descriptor in
// the event data of an epoll registration and needs no memory of its own.
struct Greeting {
    std::uint16_t digit = 1;
    std::uint16_t sent = 0;
};

enum class WriteOutcome {
    finished,  // the line went out, or the client is past caring: close it
    wouldBlock,  // the send buffer took less than the rest: write again once it can take more
};

// One send of what is left of the line on a non-blocking connection, the
// progress recorded in the greeting. A send that takes only part of it means
// the buffer is full, so the rest waits too. Nothing is read, nothing is
// reported: the outcome belongs to the client. The caller owns the
// descriptor throughout.
WriteOutcome writeGreeting(int fd, Greeting& greeting) noexcept;

}  // namespace greetline
