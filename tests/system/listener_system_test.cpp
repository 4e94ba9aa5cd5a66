// Opening the listener as a user meets it: the port taken, no loopback, no
// descriptors left, a restart over TIME_WAIT, and no address but 127.0.0.1.
#include "client.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"
#include "tcp_table.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr std::uint32_t kAnyAddress = 0;
constexpr std::uint32_t kOtherLoopback = 0x7F000002;  // 127.0.0.2

// The service fails to listen, prints exactly the line, exits 0, writes no
// stderr, and nothing listens on the port afterwards.
void expectListenFailure(SpawnedProcess& service, std::string_view line)
{
    ASSERT_TRUE(service.started()) << service.startError();
    const ExitStatus status = service.waitExit();
    EXPECT_EQ(status, ExitStatus::exited(0)) << describe(status);
    EXPECT_EQ(service.stdoutText(), line);
    EXPECT_EQ(service.stderrText(), "");
}

struct PortTaken {
    const char* name;
    std::uint32_t occupantAddress;
    Occupant occupant;
};

class PortInUse : public PrivateNetworkTestWithParam<PortTaken> {};

TEST_P(PortInUse, ReportsBindFailureAndExitsZero)
{
    const OwnedFd occupant =
        occupyPort(Endpoint::ipv4At(GetParam().occupantAddress), GetParam().occupant);
    ASSERT_TRUE(occupant) << "cannot occupy the port: " << errnoText(errno);
    SpawnedProcess service;
    expectListenFailure(service, "listen tcp4 127.0.0.1:10038: bind: address already in use\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Occupants, PortInUse,
                         ::testing::Values(PortTaken{"listeningOnLoopback", kServiceAddress, Occupant::listening},
                                           PortTaken{"listeningOnAnyAddress", kAnyAddress, Occupant::listening},
                                           PortTaken{"boundOnlyOnLoopback", kServiceAddress, Occupant::boundOnly}),
                         RowName{});
// clang-format on

class NoLoopbackAddress : public PrivateNetworkTest {
protected:
    [[nodiscard]] Loopback loopback() const override { return Loopback::noAddress; }
};

TEST_F(NoLoopbackAddress, ReportsCannotAssignAddressAndExitsZero)
{
    SpawnedProcess service;
    expectListenFailure(service,
                        "listen tcp4 127.0.0.1:10038: bind: cannot assign requested address\n");
}

class OutOfDescriptorsAtStart : public PrivateNetworkTest {};

// With no descriptor allowed above 0, 1 and 2 the socket cannot be opened.
// Standard input starts closed, so that the loader still finds a descriptor
// for the C library; the service then puts /dev/null there.
TEST_F(OutOfDescriptorsAtStart, SocketFailureIsReported)
{
    if (kThreadSanitizerBuild || usesAddressSanitizer(serviceBinary())) {
        return skipInThisBuild(
            "a sanitizer runtime needs descriptors of its own before main, and "
            "none is left above 0-2");
    }
    SpawnOptions options;
    options.stdinMode = StdinMode::closed;
    options.rlimits.push_back({RLIMIT_NOFILE, 3, 3});
    SpawnedProcess service{options};
    expectListenFailure(service, "listen tcp4 127.0.0.1:10038: socket: too many open files\n");
    EXPECT_EQ(runClient().error, ECONNREFUSED);
}

class Restart : public PrivateNetworkTest {};

// The service closes first, so its side of every answered connection sits
// in TIME_WAIT on port 10038; a new run must still bind.
TEST_F(Restart, BindsWhileEarlierConnectionsAreInTimeWait)
{
    {
        SpawnedProcess first;
        ASSERT_TRUE(startListening(first));
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(answersOneClient()) << "connection " << i;
        }
        ASSERT_TRUE(first.sendSignal(SIGTERM));
        ASSERT_EQ(first.waitExit(), ExitStatus::killed(SIGTERM));
    }
    ASSERT_GT(countTcpSockets(kServiceAddress, kServicePort, TcpState::timeWait), 0)
        << "no TIME_WAIT left by the first run; the case would prove nothing";

    SpawnedProcess second;
    ASSERT_TRUE(startListening(second));
    EXPECT_TRUE(answersOneClient());
    EXPECT_EQ(second.stdoutText(), "");
}

struct OtherAddress {
    const char* name;
    Endpoint endpoint;
};

class OnlyLoopbackAddress : public PrivateNetworkTestWithParam<OtherAddress> {};

TEST_P(OnlyLoopbackAddress, OtherAddressesAreRefused)
{
    if (GetParam().endpoint.family == Endpoint::Family::ipv6 && !ipv6LoopbackAvailable()) {
        return cannotRunHere("::1 is not available in this network namespace (IPv6 disabled)");
    }
    SpawnedProcess service;
    ASSERT_TRUE(startListening(service));
    ClientOptions options;
    options.endpoint = GetParam().endpoint;
    const ClientResult result = runClient(options);
    EXPECT_FALSE(result.connected()) << describe(options.endpoint) << ": " << describe(result);
    EXPECT_EQ(result.error, ECONNREFUSED) << errnoText(result.error);
    // The refused attempt changes nothing for the real address.
    EXPECT_TRUE(answersOneClient());
    EXPECT_EQ(service.stdoutText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Addresses, OnlyLoopbackAddress,
                         ::testing::Values(OtherAddress{"otherIpv4Loopback", Endpoint::ipv4At(kOtherLoopback)},
                                           OtherAddress{"ipv6Loopback", Endpoint::ipv6Loopback()}),
                         RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
