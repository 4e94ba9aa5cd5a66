// The greeting as a client meets it: exact bytes, then end of stream, over
// many connections, with nothing else read or written by the service.
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "spawned_process.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr int kSequentialClients = 200;

struct Invocation {
    const char* name;
    std::vector<std::string> extraArgs;
    StdinMode stdinMode;
};

class Greeting : public PrivateNetworkTestWithParam<Invocation> {};

// However it is started, every connection gets one exact line and end of
// stream; standard input is left untouched and nothing is printed.
TEST_P(Greeting, EveryConnectionGetsExactLineThenEndOfStream)
{
    SpawnOptions options;
    options.argv.emplace_back(serviceBinary());
    for (const std::string& arg : GetParam().extraArgs) {
        options.argv.push_back(arg);
    }
    options.stdinMode = GetParam().stdinMode;
    options.stdinData = "QUIT\r\nHELO example\r\n";
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));

    int ones = 0;
    int twos = 0;
    for (int i = 0; i < kSequentialClients; ++i) {
        const ClientResult result = runClient();
        ASSERT_EQ(result.ending, ClientResult::Ending::endOfStream)
            << "connection " << i << ": " << describe(result);
        ASSERT_TRUE(isGreetingLine(result.bytes))
            << "connection " << i << ": \"" << result.bytes << "\"";
        (result.bytes == kGreetingOne ? ones : twos) += 1;
    }
    // With 200 fair draws, a digit missing entirely has probability 2^-199.
    EXPECT_GT(ones, 0);
    EXPECT_GT(twos, 0);

    if (GetParam().stdinMode == StdinMode::pipeWithData) {
        EXPECT_EQ(service.stdinPendingBytes(), static_cast<int>(options.stdinData.size()))
            << "the service read from standard input";
    }
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Invocations, Greeting,
    ::testing::Values(Invocation{"plain", {}, StdinMode::devNull},
                      Invocation{"withArguments", {"--port", "25", "-d", "extra"}, StdinMode::devNull},
                      Invocation{"stdinPipeWithData", {}, StdinMode::pipeWithData},
                      Invocation{"stdinClosed", {}, StdinMode::closed}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
