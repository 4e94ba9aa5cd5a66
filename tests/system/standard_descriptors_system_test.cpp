// Started without some of descriptors 0, 1 and 2, the service opens
// /dev/null (or, in a root without one, another descriptor that takes no
// data) onto each one missing, so that the listener never takes a
// standard descriptor and nothing meant for a reader goes into a socket.
#include "client.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "private_mounts.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "spawned_process.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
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

// A root without /dev/null: a bare chroot, or a container whose /dev is
// empty (here an empty tmpfs over /dev, in a mount namespace of the
// test's own). The missing descriptor 1 must still be filled, or the
// listener becomes it and the line of a failed accept goes into the
// listener: that write fails with EPIPE, and the process ends by SIGPIPE
// instead of with status 0.
class WithoutDevNull : public PrivateNetworkTest {
protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string why = enterPrivateMounts(); !why.empty()) {
            return cannotRunHere(why);
        }
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            return cannotRunHere("cannot mount an empty /dev: " + errnoText(errno));
        }
    }
};

TEST_F(WithoutDevNull, AFailedAcceptAfterAMissingStdoutStillEndsWithStatusZero)
{
    ASSERT_NE(::access("/dev/null", F_OK), 0) << "/dev/null is still there";
    SpawnOptions options;
    options.stdinMode = StdinMode::pipeWithData;
    options.stdoutMode = StdoutMode::closed;
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient());
    const std::string stdoutSlot = target(service.pid(), STDOUT_FILENO);
    EXPECT_FALSE(stdoutSlot.empty() || stdoutSlot.starts_with("socket:"))
        << "descriptor 1 leads to \"" << stdoutSlot << "\"";

    // Out of descriptors from here on: the next accept fails.
    const int highest = highestOpenFd(service.pid());
    ASSERT_GE(highest, STDERR_FILENO);
    const rlimit full{static_cast<rlim_t>(highest) + 1, static_cast<rlim_t>(highest) + 1};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &full, nullptr), 0) << errnoText(errno);
    for (int i = 0; i < 3 && service.poll().kind == ExitStatus::Kind::running; ++i) {
        static_cast<void>(runClient());
    }
    const ExitStatus status = service.waitExit();
    EXPECT_EQ(status, ExitStatus::exited(0)) << describe(status);
    EXPECT_EQ(service.stderrText(), "");
}

}  // namespace
}  // namespace greetline::systest
