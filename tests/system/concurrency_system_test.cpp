// Many clients at once: every one of them gets its exact line.
#include "client.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <sys/resource.h>

namespace greetline::systest {
namespace {

// Runs 2000 clients against one spawned service, checks each reply, then checks that the service
// is still running, silent and back at its idle descriptor count. That count is the baseline for
// the leak check, so it must be taken before the load starts.
constexpr std::size_t kClients = 2000;
constexpr rlim_t kDescriptors = 8192;

class ManyClients : public PrivateNetworkTest {};

TEST_F(ManyClients, AllOpenedAtOnceAllGetExactLines)
{
    if (const std::string reason = raiseOpenFileLimit(kDescriptors); !reason.empty()) {
        return cannotRunHere(reason);
    }
    SpawnOptions options;
    // Soft and hard limit of the service itself, set apart from the limit raised above.
    options.rlimits.push_back({RLIMIT_NOFILE, kDescriptors, kDescriptors});
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    std::string why;
    const int idleFds = idleOpenFds(service, why);
    ASSERT_GT(idleFds, 0) << why;

    const std::vector<ClientResult> results =
        runConcurrentClients(kClients, Endpoint::service(), 60s);
    std::size_t exact = 0;
    std::size_t ones = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ClientResult& result = results[i];
        // The right bytes are not enough: a line followed by a reset counts as a failure.
        if (result.ending == ClientResult::Ending::endOfStream && isGreetingLine(result.bytes)) {
            ++exact;
            ones += result.bytes == kGreetingOne ? 1U : 0U;
        } else {
            ADD_FAILURE() << "client " << i << ": " << describe(result) << " \"" << result.bytes
                          << "\"";
            // Tests the client's index, not the number of failures: the first failure past index
            // 20 ends the loop, so at most 22 are reported.
            if (i > 20) {
                break;  // enough to see the pattern
            }
        }
    }
    EXPECT_EQ(exact, kClients);
    // A fair digit over 2000 draws stays within 1000 +- 200 but with odds of
    // about 10^-19; a stuck generator does not.
    EXPECT_GT(ones, 800U);
    // The standard deviation is sqrt(2000 * 0.25), about 22, so each bound lies about nine
    // deviations from 1000.
    EXPECT_LT(ones, 1200U);
    EXPECT_EQ(settleOpenFds(service.pid(), idleFds), idleFds) << "connections left open";
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");
}

}  // namespace
}  // namespace greetline::systest
