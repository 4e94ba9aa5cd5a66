#include "connection.hpp"
#include "greeting.hpp"
#include "greeting_writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace greetline {
namespace {

using namespace std::chrono_literals;

// A connection whose send buffer is full must not lose its greeting: the
// writer thread finishes the line once the peer reads, with no help from
// the caller, and closes the connection.
class ParkedGreeting : public ::testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        server_.reset(pair[0]);
        client_.reset(pair[1]);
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

    // Reads until end of stream or until nothing comes for a while.
    std::string readUntilEnd(std::chrono::milliseconds quiet) const
    {
        std::string got;
        char buffer[65536];
        for (int round = 0; round < 10000; ++round) {
            pollfd client{client_.get(), POLLIN, 0};
            if (::poll(&client, 1, static_cast<int>(quiet.count())) <= 0) {
                return got;
            }
            const ssize_t n = ::read(client_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                ended_ = n == 0;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    UniqueFd server_;
    UniqueFd client_;
    mutable bool ended_ = false;
};

TEST_F(ParkedGreeting, FinishesTheLineWhenThePeerReads)
{
    const std::size_t filler = fillServerBuffer();
    handleConnection(std::move(server_));

    // The reads make room; the writer must notice on its own.
    const std::string received = readUntilEnd(2000ms);
    ASSERT_EQ(received.size(), filler + kGreetingSize);
    const std::string line = received.substr(filler);
    EXPECT_TRUE(line == "200 smtp1:\n" || line == "200 smtp2:\n") << line;
    EXPECT_TRUE(ended_) << "the connection should be closed";
}

TEST_F(ParkedGreeting, AFailedWriteStillClosesTheConnection)
{
    fillServerBuffer();
    // With the peer no longer reading, the write fails instead of blocking:
    // the greeting must close its connection rather than park it forever.
    ASSERT_EQ(::shutdown(client_.get(), SHUT_RD), 0);
    const int serverFd = server_.get();
    handleConnection(std::move(server_));
    // The client's own SHUT_RD makes its reads end either way; only the
    // descriptor table tells whether the service let go of its end.
    errno = 0;
    EXPECT_EQ(::fcntl(serverFd, F_GETFD), -1) << "descriptor " << serverFd << " left open";
    EXPECT_EQ(errno, EBADF);
}

// The threads of this process named as the writer (a sanitizer runtime may
// run threads of its own).
std::vector<std::string> writerThreads()
{
    std::vector<std::string> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function's own
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string name = entry->d_name;
        std::ifstream comm{"/proc/self/task/" + name + "/comm"};
        std::string threadName;
        if (name != "." && name != ".." && std::getline(comm, threadName)
            && threadName == kGreetingWriterName) {
            threads.push_back(name);
        }
    }
    ::closedir(tasks);
    return threads;
}

// The writer blocks no signal once it runs: a signal aimed at its thread
// alone is acted on as the service's table says, as it is in the thread
// that accepts, and an ignored one is discarded instead of left pending.
TEST_F(ParkedGreeting, TheWriterThreadBlocksNoSignal)
{
    const std::size_t filler = fillServerBuffer();
    handleConnection(std::move(server_));
    // Once the line is out the writer has been running for a while, past
    // whatever its start-up did with its mask.
    ASSERT_EQ(readUntilEnd(2000ms).size(), filler + kGreetingSize);
    const std::vector<std::string> threads = writerThreads();
    ASSERT_EQ(threads.size(), 1U) << "one writer thread, started by the parked greeting";
    std::ifstream status{"/proc/self/task/" + threads[0] + "/status"};
    std::string line;
    std::string blocked;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            blocked = line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    EXPECT_EQ(blocked, "0000000000000000");
}

}  // namespace
}  // namespace greetline
