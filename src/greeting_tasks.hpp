#pragma once

#include "event_loop.hpp"
#include "unique_fd.hpp"

namespace greetline {

// Every connection is a task of its own that writes its line as soon as it
// can: it runs at once when accepted, and only a write that would block
// parks it in the event loop, which hands it back here to go on.

// Serves one accepted connection: draws the digit, writes the line, closes.
void handleConnection(UniqueFd connection, EventLoop& loop) noexcept;

// Waits until the listener has a connection queued, finishing parked
// greetings meanwhile. Returns the errno of a failed wait, else 0.
int waitForListener(EventLoop& loop) noexcept;

// Finishes the parked greetings that can go on now, without waiting.
// Returns the errno of a failed look, else 0.
int resumeWritableGreetings(EventLoop& loop) noexcept;

}  // namespace greetline
