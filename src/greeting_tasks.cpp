#include "greeting_tasks.hpp"

#include "connection.hpp"

namespace greetline {

namespace {

// A parked greeting that epoll found writable goes on; if its write would
// still block, the kernel is short of memory rather than the socket of
// room, and trying again at once would spin: it is held back instead.
void resumeGreeting(ReadyConnection& ready, EventLoop& loop) noexcept
{
    Greeting greeting = unpackGreeting(ready.state);
    if (writeGreeting(ready.connection.get(), greeting) == WriteOutcome::wouldBlock) {
        static_cast<void>(loop.holdBack(std::move(ready.connection), packGreeting(greeting)));
    }
    // Otherwise it closes here with a plain close: no shutdown, no linger.
}

int waitAndResume(EventLoop& loop, bool block, bool& listenerReady) noexcept
{
    ReadyEvents ready;
    const int error = loop.wait(block, ready);
    for (std::size_t i = 0; i < ready.count; ++i) {
        resumeGreeting(ready.connections[i], loop);
    }
    listenerReady = ready.listenerReady;
    return error;
}

}  // namespace

void handleConnection(UniqueFd connection, EventLoop& loop) noexcept
{
    Greeting greeting = drawGreeting();
    if (writeGreeting(connection.get(), greeting) == WriteOutcome::wouldBlock) {
        // Where epoll cannot take it, it closes unanswered.
        static_cast<void>(loop.parkUntilWritable(std::move(connection), packGreeting(greeting)));
    }
}

int waitForListener(EventLoop& loop) noexcept
{
    for (;;) {
        bool listenerReady = false;
        if (const int error = waitAndResume(loop, true, listenerReady); error != 0) {
            return error;
        }
        if (listenerReady) {
            return 0;
        }
    }
}

int resumeWritableGreetings(EventLoop& loop) noexcept
{
    bool listenerReady = false;
    return waitAndResume(loop, false, listenerReady);
}

}  // namespace greetline
