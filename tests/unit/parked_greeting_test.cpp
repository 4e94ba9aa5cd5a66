#include "connection.hpp"
#include "event_loop.hpp"
#include "greeting_tasks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace greetline {
namespace {

// A connection whose send buffer is full must not lose its greeting: it waits
// in the loop and finishes the line once the peer reads.
class ParkedGreeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        server_.reset(pair[0]);
        client_.reset(pair[1]);
        int wakeup[2];
        ASSERT_EQ(::pipe2(wakeup, O_NONBLOCK | O_CLOEXEC), 0);
        wakeRead_.reset(wakeup[0]);
        wakeWrite_.reset(wakeup[1]);
    }

    // Fills the server's send buffer; returns how many bytes went in.
    std::size_t fillServerBuffer() const
    {
        const std::vector<char> chunk(4096, 'x');
        std::size_t total = 0;
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = ::send(server_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n < 0) {
                EXPECT_EQ(errno, EAGAIN);
                return total;
            }
            total += static_cast<std::size_t>(n);
        }
        ADD_FAILURE() << "send buffer never filled";
        return total;
    }

    std::string readAvailable() const
    {
        std::string got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(client_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }

    UniqueFd server_;
    UniqueFd client_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
};

TEST_F(ParkedGreeting, FinishesTheLineWhenThePeerReads)
{
    Result<EventLoop> created = EventLoop::create();
    ASSERT_TRUE(created.ok());
    EventLoop& loop = created.value();
    ASSERT_EQ(loop.watchListener(wakeRead_.get()), 0);

    const std::size_t filler = fillServerBuffer();
    handleConnection(std::move(server_), loop);
    // The accept loop must not sleep in a blocking accept while this holds.
    EXPECT_TRUE(loop.hasParked());

    // Nothing of the line can have gone out yet.
    std::string received = readAvailable();
    ASSERT_EQ(received.size(), filler);

    // Let the loop run until the parked greeting has been written; the pipe
    // stands in for a listener with a connection queued, so every wait returns.
    ASSERT_EQ(::write(wakeWrite_.get(), "!", 1), 1);
    for (int round = 0; round < 100 && received.size() < filler + kGreetingSize; ++round) {
        ASSERT_EQ(waitForListener(loop), 0);
        received += readAvailable();
    }

    ASSERT_EQ(received.size(), filler + kGreetingSize);
    EXPECT_FALSE(loop.hasParked());
    const std::string line = received.substr(filler);
    EXPECT_TRUE(line == "200 smtp1:\n" || line == "200 smtp2:\n") << line;
    char byte = 0;
    EXPECT_EQ(::read(client_.get(), &byte, 1), 0) << "the connection should be closed";
}

TEST_F(ParkedGreeting, AFailedWriteStillClosesTheConnection)
{
    Result<EventLoop> created = EventLoop::create();
    ASSERT_TRUE(created.ok());
    fillServerBuffer();
    // With the peer no longer reading, the write fails instead of blocking:
    // the greeting must close its connection rather than park it forever.
    ASSERT_EQ(::shutdown(client_.get(), SHUT_RD), 0);
    const int serverFd = server_.get();
    handleConnection(std::move(server_), created.value());
    EXPECT_FALSE(created.value().hasParked());
    // The client's own SHUT_RD makes its reads end either way; only the
    // descriptor table tells whether the service let go of its end.
    errno = 0;
    EXPECT_EQ(::fcntl(serverFd, F_GETFD), -1) << "descriptor " << serverFd << " left open";
    EXPECT_EQ(errno, EBADF);
    static_cast<void>(readAvailable());
    char byte = 0;
    EXPECT_EQ(::read(client_.get(), &byte, 1), 0);
}

// Counts this process's open descriptors.
int openDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) {
            ++count;
        }
    }
    return count;
}

// A connection whose resumed write still would not go is held back: the
// loop hands it back later with the state it was held with, and lets go of
// the extra epoll instance once nothing is held, so a service that never
// needed it holds the same descriptors as before.
TEST_F(ParkedGreeting, AHeldBackConnectionComesBackWithItsState)
{
    Result<EventLoop> created = EventLoop::create();
    ASSERT_TRUE(created.ok());
    EventLoop& loop = created.value();
    const int before = openDescriptors();
    const int serverFd = server_.get();
    const std::uint32_t state = packGreeting(Greeting{2, 7});

    ASSERT_TRUE(loop.holdBack(std::move(server_), state));
    EXPECT_TRUE(loop.hasParked());
    EXPECT_EQ(openDescriptors(), before + 1) << "no epoll instance made to hold it";

    ReadyEvents ready;
    // Each blocking wait ends by the next retry tick at the latest.
    for (int round = 0; round < 1000 && ready.count == 0; ++round) {
        ASSERT_EQ(loop.wait(true, ready), 0);
    }
    ASSERT_EQ(ready.count, 1U);
    EXPECT_FALSE(ready.listenerReady);
    EXPECT_EQ(ready.connections[0].connection.get(), serverFd);
    EXPECT_EQ(ready.connections[0].state, state);
    EXPECT_FALSE(loop.hasParked());

    ready.connections[0].connection.reset();
    ReadyEvents none;
    ASSERT_EQ(loop.wait(false, none), 0);
    EXPECT_EQ(none.count, 0U);
    // The connection is closed, and so is the epoll instance that held it.
    EXPECT_EQ(openDescriptors(), before - 1) << "the held-back epoll is still open";
}

TEST(GreetingState, SurvivesPacking)
{
    for (const int digit : {1, 2}) {
        for (std::size_t sent = 0; sent <= kGreetingSize; ++sent) {
            const Greeting unpacked = unpackGreeting(packGreeting(Greeting{digit, sent}));
            EXPECT_EQ(unpacked.digit, digit);
            EXPECT_EQ(unpacked.sent, sent);
        }
    }
}

}  // namespace
}  // namespace greetline
