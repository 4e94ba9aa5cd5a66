#pragma once

#include "greeting.hpp"
#include "unique_fd.hpp"

namespace greetline {

// The writer thread's name, as /proc/PID/task/TID/comm shows it.
inline constexpr const char* kGreetingWriterName = "greeting-writer";

// Hands a greeting whose send would block to the one writer thread, which
// finishes the line once the connection is writable and closes it. The
// thread and its epoll instance are made on the first call; nothing of them
// exists before. Where the writer cannot be started or cannot take the
// connection, the connection is closed unanswered. Called from the accept
// loop's thread only.
void parkGreeting(UniqueFd connection, Greeting greeting) noexcept;

}  // namespace greetline
