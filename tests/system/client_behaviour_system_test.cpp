// Clients that do not simply wait for the line: they talk first, hang up at
// once or reset at once. None of them gets anything but the exact line, and
// none makes the service print or stop.
#include "client.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "spawned_process.hpp"

#include <csignal>
#include <string>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr int kRepetitions = 50;

struct Behaviour {
    const char* name;
    std::string sendFirst;
    AfterConnect after;
    // The service is stopped until what the client sent has arrived, so the
    // data is queued before the service accepts the connection.
    bool sentWhileStopped = false;
};

class ClientBehaviour : public PrivateNetworkTestWithParam<Behaviour> {};

TEST_P(ClientBehaviour, GetsNothingButTheLineAndServiceGoesOn)
{
    SpawnedProcess service;
    ASSERT_TRUE(startListening(service));
    std::string why;
    const int idleFds = idleOpenFds(service, why);
    ASSERT_GT(idleFds, 0) << why;
    ClientOptions options;
    options.sendFirst = GetParam().sendFirst;
    options.after = GetParam().after;
    if (GetParam().sentWhileStopped) {
        // On loopback the data is in the service's queue once send returns.
        options.afterSending = [&service] { static_cast<void>(service.sendSignal(SIGCONT)); };
    }
    for (int i = 0; i < kRepetitions; ++i) {
        if (GetParam().sentWhileStopped) {
            ASSERT_TRUE(service.sendSignal(SIGSTOP));
            ASSERT_TRUE(service.waitStopped()) << describe(service.poll());
        }
        const ClientResult result = runClient(options);
        ASSERT_TRUE(result.connected()) << "client " << i << ": " << describe(result);
        if (options.after == AfterConnect::readAll) {
            // Where what we sent arrived before the service closed, the
            // system answers with a reset; either ending is fine. The line
            // was sent before the close, so it is in our receive queue
            // before the reset arrives, and a reset does not take back
            // what is queued: the whole line comes either way.
            ASSERT_TRUE(result.ending == ClientResult::Ending::endOfStream
                        || result.ending == ClientResult::Ending::reset)
                << "client " << i << ": " << describe(result);
            ASSERT_TRUE(isGreetingLine(result.bytes))
                << "client " << i << ": " << describe(result) << ", \"" << result.bytes << "\"";
        }
    }
    EXPECT_TRUE(answersOneClient()) << "an ordinary client afterwards";
    EXPECT_EQ(settleOpenFds(service.pid(), idleFds), idleFds) << "connections left open";
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Behaviours, ClientBehaviour,
    ::testing::Values(Behaviour{"sendsCommandFirst", "EHLO client.example\r\n", AfterConnect::readAll, true},
                      Behaviour{"sendsManyBytesFirst", std::string(200000, 'x'), AfterConnect::readAll, true},
                      Behaviour{"closesAtOnce", "", AfterConnect::closeAtOnce},
                      Behaviour{"resetsAtOnce", "", AfterConnect::resetAtOnce},
                      Behaviour{"sendsThenCloses", "QUIT\r\n", AfterConnect::closeAtOnce},
                      Behaviour{"sendsThenResets", "QUIT\r\n", AfterConnect::resetAtOnce}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
