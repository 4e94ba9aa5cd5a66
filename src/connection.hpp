#pragma once

#include "unique_fd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace greetline {

class EventLoop;

inline constexpr std::size_t kGreetingSize = 11;
using GreetingLine = std::array<char, kGreetingSize>;

// "200 smtp<digit>:\n" for a digit of 1 or 2.
constexpr GreetingLine greetingLine(int digit) noexcept
{
    return {'2', '0', '0', ' ', 's', 'm', 't', 'p', static_cast<char>('0' + digit), ':', '\n'};
}

// Serves one accepted connection: draws the digit, writes the line, closes.
// It runs at once; only a write that would block parks it in the loop,
// which resumes it when the connection is writable. Nothing is read, nothing
// is reported: the outcome belongs to the client.
void handleConnection(UniqueFd connection, EventLoop& loop) noexcept;

// Continues a parked greeting; state is what handleConnection parked with.
void resumeGreeting(UniqueFd connection, std::uint32_t state, EventLoop& loop) noexcept;

}  // namespace greetline
