// Signals fired at the service while the mixed load runs: the ignored ones
// change nothing at all, and the ending ones end it the same way under load
// as when idle, without a torn line on any connection.
#include "emulation.hpp"
#include "greeting_check.hpp"
#include "mixed_load.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "signal_table.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace greetline::systest {
namespace {

constexpr std::size_t kInFlight = 300;
constexpr rlim_t kServiceOpenFiles = 8192;
constexpr auto kLoadBeforeSignal = 1500ms;
constexpr auto kLoadLimit = 30s;

// A sixth of the soak: 10 s by default.
Clock::duration signalLoadDuration()
{
    return secondsFromEnvironment("GREETLINE_SOAK_SECONDS", 60) / 6;
}

SpawnOptions serviceOptions()
{
    SpawnOptions options;
    options.rlimits = {{RLIMIT_NOFILE, kServiceOpenFiles, kServiceOpenFiles}};
    return options;
}

class SignalsUnderLoad : public PrivateNetworkTest {
protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (testStopped()) {
            return;
        }
        if (const std::string why = roomForClients(kInFlight); !why.empty()) {
            return cannotRunHere(why);
        }
    }
};

TEST_F(SignalsUnderLoad, IgnoredSignalsChangeNothing)
{
    if (serviceRunsEmulated()) {
        // Seen: a core of the emulator itself, not of the service, with the
        // fault inside qemu-user's own signal handler, once in about twenty
        // storms on a loaded machine. Each ignored signal still runs as a row
        // against the idle service.
        return skipUnderEmulation(
            "a storm of signals at a busy service now and then crashes qemu-user itself");
    }
    SpawnedProcess service{serviceOptions()};
    ASSERT_TRUE(startListening(service));
    std::string why;
    const int fdsBefore = idleOpenFds(service, why);
    ASSERT_GT(fdsBefore, 0) << why;

    const std::vector<int> signals = ignoredSignals();
    std::size_t sent = 0;
    std::size_t refused = 0;
    // The storm runs its time and at least a hundred rounds: on a loaded
    // machine the rounds come late, and fewer than that would prove little.
    // On a slow one (an emulated machine) the hundred rounds take longer
    // than the load's usual limit: the storm has a limit of its own, which
    // only bounds a hang, since it ends once both are done.
    constexpr auto kStormLimit = 90s;
    const std::size_t wanted = 100 * signals.size();
    const Clock::time_point stormEnd = Clock::now() + signalLoadDuration();
    LoadOptions load;
    load.inFlight = kInFlight;
    load.duration = std::max<Clock::duration>(signalLoadDuration(), kStormLimit);
    load.keepGoing = [&] {
        const bool stormDone = sent > wanted && Clock::now() >= stormEnd;
        return !stormDone && service.poll().kind == ExitStatus::Kind::running;
    };
    load.tickEvery = 5ms;
    load.onTick = [&] {
        for (const int number : signals) {
            (service.sendSignal(number) ? sent : refused) += 1;
        }
    };
    const LoadReport report = runMixedLoad(load);

    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running) << describe(service.poll());
    EXPECT_EQ(refused, 0U);
    EXPECT_GT(sent, wanted);
    EXPECT_EQ(report.failed, 0U) << summary(report);
    EXPECT_EQ(report.correct(), report.started()) << summary(report);
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");

    const Deadline settle{5s};
    while (countOpenFds(service.pid()) != fdsBefore && !settle.passed()) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(countOpenFds(service.pid()), fdsBefore);
    // Still answering after the storm.
    EXPECT_TRUE(answersOneClient());
    RecordProperty("signals_sent", std::to_string(sent));
}

struct EndingSignal {
    const char* name;
    int signal;
    ExitStatus status;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const EndingSignal& row, std::ostream* out)
{
    *out << row.name;
}

class EndingSignalUnderLoad : public SignalsUnderLoad,
                              public ::testing::WithParamInterface<EndingSignal> {};

TEST_P(EndingSignalUnderLoad, EndsTheServiceAsWhenIdle)
{
    if (emulatorMisdeliversUnderLoad(GetParam().signal)) {
        return skipUnderEmulation("qemu-user does not deliver this signal as the kernel does");
    }
    SpawnedProcess service{serviceOptions()};
    ASSERT_TRUE(startListening(service));

    const Clock::time_point fireAt = Clock::now() + kLoadBeforeSignal;
    bool fired = false;
    LoadReport report;
    LoadOptions load;
    load.inFlight = kInFlight;
    load.duration = kLoadLimit;
    load.serviceMayStop = true;
    load.keepGoing = [&service] { return service.poll().kind == ExitStatus::Kind::running; };
    load.onTick = [&] {
        if (!fired && Clock::now() >= fireAt) {
            fired = service.sendSignal(GetParam().signal);
        }
    };
    report = runMixedLoad(load);

    EXPECT_TRUE(fired);
    EXPECT_EQ(service.waitExit(), GetParam().status);
    EXPECT_EQ(service.stdoutText(), "");
    // The quit report names the signal, under load as when idle; the others print nothing.
    EXPECT_EQ(service.stderrText(), quitReport(GetParam().signal));
    // Clients caught by the end see a refusal, a reset or nothing; never a
    // part of a line or a wrong one.
    ASSERT_TRUE(report.setupError.empty()) << report.setupError;
    EXPECT_EQ(report.failed, 0U) << summary(report);
    EXPECT_GT(report.ones + report.twos, 100U)
        << "hardly any load before the signal: " << summary(report);
    EXPECT_EQ(countTcpSockets(kServiceAddress, kServicePort, TcpState::listen), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignalUnderLoad,
    ::testing::Values(EndingSignal{"quit", SIGQUIT, ExitStatus::exited(2)},
                      EndingSignal{"abort", SIGABRT, ExitStatus::exited(2)},
                      EndingSignal{"illegalInstruction", SIGILL, ExitStatus::exited(2)},
                      EndingSignal{"trap", SIGTRAP, ExitStatus::exited(2)},
                      EndingSignal{"stackFault", SIGSTKFLT, ExitStatus::exited(2)},
                      EndingSignal{"badSystemCall", SIGSYS, ExitStatus::exited(2)},
                      EndingSignal{"terminate", SIGTERM, ExitStatus::killed(SIGTERM)},
                      EndingSignal{"interrupt", SIGINT, ExitStatus::killed(SIGINT)},
                      EndingSignal{"hangUp", SIGHUP, ExitStatus::killed(SIGHUP)}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
