#pragma once

#include "greeting.hpp"
#include "unique_fd.hpp"

namespace greetline {

// How often a greeting whose send is refused although its connection is
// reported writable is tried again, at most.
inline constexpr int kHeldBackRetryMillis = 10;

// The writer thread's name, as /proc/PID/task/TID/comm shows it.
inline constexpr const char* kGreetingWriterName = "greeting-writer";

// Hands a greeting whose send would block to the one writer thread, which
// finishes the line once the connection is writable and closes it. The
// thread and its epoll instances are made on the first call; nothing of them
// exists before. Returns false, and closes the connection unanswered, where
// the writer cannot be started or cannot take it. Thread-safe once started,
// but only the accept loop calls it.
bool handToGreetingWriter(UniqueFd connection, const Greeting& greeting) noexcept;

}  // namespace greetline
