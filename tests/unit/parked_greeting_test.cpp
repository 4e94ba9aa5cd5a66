#include "connection.hpp"
#include "event_loop.hpp"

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
        ASSERT_EQ(loop.waitForListener(), 0);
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
    handleConnection(std::move(server_), created.value());
    EXPECT_FALSE(created.value().hasParked());
    static_cast<void>(readAvailable());
    char byte = 0;
    EXPECT_EQ(::read(client_.get(), &byte, 1), 0);
}

}  // namespace
}  // namespace greetline
