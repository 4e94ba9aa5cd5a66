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
// It packs into 16 bits, so a greeting that waits travels in the event
// data of its descriptor and needs no memory of its own.
struct Greeting {
    int digit = 1;
    std::size_t sent = 0;
};

static_assert(kGreetingSize <= 0xFF, "the progress must fit the 8 bits it is packed into");

constexpr std::uint32_t packGreeting(const Greeting& greeting) noexcept
{
    return static_cast<std::uint32_t>(greeting.digit)
           | (static_cast<std::uint32_t>(greeting.sent) << 8U);
}

constexpr Greeting unpackGreeting(std::uint32_t packed) noexcept
{
    return {static_cast<int>(packed & 0xFFU), (packed >> 8U) & 0xFFU};
}

enum class WriteOutcome {
    finished,  // the line went out, or the client is past caring: close it
    wouldBlock,  // the send buffer took no more: write again when it can
};

// Sends what is left of the line on a non-blocking connection and records
// the progress in the greeting. Nothing is read, nothing is reported: the
// outcome belongs to the client. The caller owns the descriptor throughout.
WriteOutcome writeGreeting(int fd, Greeting& greeting) noexcept;

}  // namespace greetline
