#pragma once

#include "sys_error.hpp"
#include "unique_fd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace greetline {

// A parked connection the loop hands back, with the state it was parked
// with; the receiver owns it from here.
struct ReadyConnection {
    UniqueFd connection;
    std::uint32_t state = 0;
};

// What one wait of the loop found.
struct ReadyEvents {
    static constexpr std::size_t kCapacity = 128;

    bool listenerReady = false;
    std::size_t count = 0;
    std::array<ReadyConnection, kCapacity> connections{};
};

// The epoll instance of the service: it reports when the listener has a
// connection, and holds connections whose greeting waits to be written,
// carrying their state in the event data. It only hands connections back;
// what to do with them belongs to the caller.
class EventLoop {
public:
    // A connection held back is tried again this often at most.
    static constexpr int kRetryIntervalMillis = 10;

    static Result<EventLoop> create() noexcept;

    // Makes a wait report the listener while it has a connection queued;
    // 0 or errno.
    int watchListener(int fd) noexcept;

    // Parks a connection until it is writable. Returns false (and closes the
    // connection) where epoll cannot take it.
    bool parkUntilWritable(UniqueFd connection, std::uint32_t state) noexcept;

    // Holds back a connection whose write would still block although it was
    // reported writable: the kernel can refuse the memory for a send while
    // the socket has room. It is handed back once writable, but no sooner
    // than the next retry tick. Returns false (and closes the connection)
    // where it cannot be held.
    bool holdBack(UniqueFd connection, std::uint32_t state) noexcept;

    // Collects the connections that can go on, and whether the listener is
    // ready. With block, sleeps until one of them is or a retry tick is
    // due; without, only looks. Returns 0 (also after EINTR, with nothing
    // collected) or the errno of a failed wait.
    int wait(bool block, ReadyEvents& ready) noexcept;

    // Whether some connection waits in the loop to be handed back.
    [[nodiscard]] bool hasParked() const noexcept { return parked_ + heldBack_ > 0; }

private:
    explicit EventLoop(UniqueFd epoll) noexcept : epoll_(std::move(epoll)) {}

    // Takes the held-back connections that are writable, at most one
    // batch; 0 or errno.
    int collectHeldBack(ReadyEvents& ready) noexcept;

    UniqueFd epoll_;
    // A second epoll instance that nothing waits on: connections sit there
    // until a retry tick looks, so one the kernel keeps refusing costs one
    // attempt a tick instead of a spin. Created on first need and closed
    // once empty, so the service normally holds no descriptor for it.
    UniqueFd heldBackEpoll_;
    int parked_ = 0;
    int heldBack_ = 0;
    std::int64_t nextRetryNanos_ = 0;
};

}  // namespace greetline
