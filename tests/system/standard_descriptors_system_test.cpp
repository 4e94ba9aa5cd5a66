// Started without some of descriptors 0, 1 and 2, the service opens
// /dev/null onto each one missing, so that the listener never takes a
// standard descriptor and nothing meant for a reader goes into a socket.
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "spawned_process.hpp"

#include <array>
#include <string>
#include <unistd.h>

namespace greetline::systest {
namespace {

using systest::PrintTo;

struct MissingDescriptors {
    const char* name;
    bool stdinClosed;
    bool stdoutClosed;
    bool stderrClosed;
};

class StandardDescriptors : public PrivateNetworkTestWithParam<MissingDescriptors> {};

// Where descriptor fd of the process leads; empty if it is not open.
std::string target(pid_t pid, int fd)
{
    std::array<char, 256> buffer{};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string{buffer.data(), static_cast<std::size_t>(length)} : "";
}

TEST_P(StandardDescriptors, EveryMissingOneBecomesDevNull)
{
    const MissingDescriptors& row = GetParam();
    SpawnOptions options;
    options.stdinMode = row.stdinClosed ? StdinMode::closed : StdinMode::devNull;
    options.stdoutMode = row.stdoutClosed ? StdoutMode::closed : StdoutMode::captured;
    options.stderrClosed = row.stderrClosed;
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient());

    const std::array closed{row.stdinClosed, row.stdoutClosed, row.stderrClosed};
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string leadsTo = target(service.pid(), fd);
        if (closed[static_cast<std::size_t>(fd)]) {
            EXPECT_EQ(leadsTo, "/dev/null") << "descriptor " << fd;
        } else {
            // What the test gave it: /dev/null for standard input, pipes else.
            EXPECT_EQ(leadsTo.starts_with("pipe:") || leadsTo == "/dev/null", true)
                << "descriptor " << fd << " leads to " << leadsTo;
        }
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Closed, StandardDescriptors,
    ::testing::Values(
        MissingDescriptors{"stdin", true, false, false},
        MissingDescriptors{"stdout", false, true, false},
        MissingDescriptors{"stderr", false, false, true},
        MissingDescriptors{"stdinAndStderr", true, false, true},
        MissingDescriptors{"allThree", true, true, true}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
