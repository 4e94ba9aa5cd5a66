// A failed accept ends the service: one line, listener closed, exit 0.
// The failure is made real by running out of descriptors.
#include "client.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "spawned_process.hpp"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace greetline::systest {
namespace {

using systest::PrintTo;

enum class LimitAt {
    // RLIMIT_NOFILE 4 from exec: 0-2 and the listener (3) fill it.
    // The kernel reserves the new descriptor before it looks for a pending
    // connection, so the very first accept fails, with no client at all.
    start,
    // Lowered with prlimit(2) to exactly what the serving process holds,
    // while it waits for connections. An accept already sleeping took its
    // descriptor before the limit came down, so the client it waits for may
    // still be answered; the accept after that one fails at once.
    serving,
};

struct DescriptorLimit {
    const char* name;
    LimitAt when;
};

class AcceptOutOfDescriptors : public PrivateNetworkTestWithParam<DescriptorLimit> {};

TEST_P(AcceptOutOfDescriptors, ReportsAccept4FailureClosesListenerExitsZero)
{
    SpawnOptions options;
    if (GetParam().when == LimitAt::start) {
        options.rlimits.push_back({RLIMIT_NOFILE, 4, 4});
    }
    SpawnedProcess service{options};
    ASSERT_TRUE(service.started()) << service.startError();
    if (GetParam().when == LimitAt::serving) {
        ASSERT_TRUE(startListening(service));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(answersOneClient()) << "connection " << i;
        }
        const int highest = highestOpenFd(service.pid());
        ASSERT_GE(highest, 3);
        const rlimit full{static_cast<rlim_t>(highest) + 1, static_cast<rlim_t>(highest) + 1};
        ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &full, nullptr), 0) << errnoText(errno);
        int answered = 0;
        for (int i = 0; i < 3 && service.poll().kind == ExitStatus::Kind::running; ++i) {
            const ClientResult client = runClient();
            if (!client.bytes.empty()) {
                EXPECT_TRUE(isGreetingLine(client.bytes)) << "\"" << client.bytes << "\"";
                ++answered;
            }
        }
        EXPECT_LE(answered, 1) << "served on after the descriptor limit was reached";
    }

    const ExitStatus status = service.waitExit();
    EXPECT_EQ(status, ExitStatus::exited(0)) << describe(status);
    EXPECT_EQ(service.stdoutText(), "accept tcp4 127.0.0.1:10038: accept4: too many open files\n");
    EXPECT_EQ(service.stderrText(), "");
    EXPECT_EQ(runClient().error, ECONNREFUSED) << "the listener is still open";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Limits, AcceptOutOfDescriptors,
                         ::testing::Values(DescriptorLimit{"limitFromStart", LimitAt::start},
                                           DescriptorLimit{"limitLoweredWhileServing", LimitAt::serving}),
                         RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
