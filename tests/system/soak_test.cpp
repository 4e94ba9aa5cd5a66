// A long mixed load: hundreds of connections in flight at once, from
// readers, clients that write first, clients that reset or hang up at once
// and clients that read one byte. Afterwards the service must hold exactly
// the descriptors and about the memory it held before.
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <cmath>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace greetline::systest {
namespace {

constexpr std::size_t kInFlight = 400;
constexpr rlim_t kServiceOpenFiles = 8192;
constexpr auto kWarmUp = 2s;
constexpr auto kSettle = 5s;
// Some room for pages first touched late (a deeper stack, a bigger epoll
// batch), but far below what a descriptor or buffer kept per connection
// would cost over hundreds of thousands of connections.
constexpr long kRssGrowthLimitKiB = 1024;

int settledOpenFds(pid_t pid, int wanted)
{
    const Deadline deadline{kSettle};
    int count = countOpenFds(pid);
    while (count != wanted && !deadline.passed()) {
        std::this_thread::sleep_for(10ms);
        count = countOpenFds(pid);
    }
    return count;
}

// The count once it stops changing (connections still closing).
int quietOpenFds(pid_t pid)
{
    const Deadline deadline{kSettle};
    int count = countOpenFds(pid);
    for (;;) {
        std::this_thread::sleep_for(100ms);
        const int again = countOpenFds(pid);
        if (again == count || deadline.passed()) {
            return again;
        }
        count = again;
    }
}

class Soak : public PrivateNetworkTest {};

TEST_F(Soak, MixedClientsAreServedAndLeaveNothingBehind)
{
    if (const std::string why = roomForClients(kInFlight); !why.empty()) {
        return cannotRunHere(why);
    }
    SpawnOptions options;
    options.rlimits = {{RLIMIT_NOFILE, kServiceOpenFiles, kServiceOpenFiles}};
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    const auto running = [&service] { return service.poll().kind == ExitStatus::Kind::running; };

    // Pages the service touches on its first connections are not growth.
    LoadOptions warmUp;
    warmUp.inFlight = kInFlight;
    warmUp.duration = kWarmUp;
    warmUp.keepGoing = running;
    const LoadReport first = runMixedLoad(warmUp);
    ASSERT_EQ(first.failed, 0U) << summary(first);
    ASSERT_TRUE(running()) << describe(service.poll());

    const int fdsBefore = quietOpenFds(service.pid());
    const long rssBefore = residentKiB(service.pid());
    ASSERT_GT(fdsBefore, 0);
    ASSERT_GT(rssBefore, 0);

    LoadOptions soak;
    soak.inFlight = kInFlight;
    soak.duration = secondsFromEnvironment("GREETLINE_SOAK_SECONDS", 60);
    soak.keepGoing = running;
    const LoadReport report = runMixedLoad(soak);

    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running) << describe(service.poll());
    EXPECT_EQ(report.failed, 0U) << summary(report);
    for (std::size_t kind = 0; kind < kClientKinds; ++kind) {
        EXPECT_GT(report.perKind[kind].started, 0U) << summary(report);
        EXPECT_EQ(report.perKind[kind].correct, report.perKind[kind].started) << summary(report);
    }
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");

    EXPECT_EQ(settledOpenFds(service.pid(), fdsBefore), fdsBefore)
        << "descriptors left open after the load";
    const long rssAfter = residentKiB(service.pid());
    // AddressSanitizer's runtime touches memory of its own as the load goes
    // on (allocator caches, quarantine, a fake stack for each thread, the
    // writer's too once a greeting has had to wait): 1.1-1.6 MiB of growth
    // were seen under it on a heavily loaded machine.
    const long limit =
        usesAddressSanitizer(serviceBinary()) ? 4 * kRssGrowthLimitKiB : kRssGrowthLimitKiB;
    EXPECT_LE(rssAfter - rssBefore, limit)
        << "resident set grew from " << rssBefore << " KiB to " << rssAfter << " KiB over "
        << report.started() << " connections";

    // Six standard deviations of a fair coin: a false alarm about once in
    // five hundred million runs.
    const double lines = static_cast<double>(report.ones + report.twos);
    ASSERT_GT(lines, 1000.0) << summary(report);
    EXPECT_NEAR(static_cast<double>(report.ones), lines / 2, 3 * std::sqrt(lines))
        << summary(report);
    RecordProperty("connections", std::to_string(report.started()));
    RecordProperty("rss_growth_kib", std::to_string(rssAfter - rssBefore));
}

}  // namespace
}  // namespace greetline::systest
