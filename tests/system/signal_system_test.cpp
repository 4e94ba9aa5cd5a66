// How the running service answers each signal, one row per signal and way
// of starting: ended by the signal, a report and exit 2, stopped and
// continued, or nothing at all (still serving, nothing printed).
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "spawned_process.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace greetline::systest {
namespace {

using systest::PrintTo;

enum class Outcome {
    killed,  // ended by that very signal
    quitReport,  // a report on stderr, exit status 2
    keepsServing,  // nothing happens
    stopsThenContinues,
};

enum class AtStart { asUsual, ignored, blocked };

struct SignalCase {
    const char* name;
    int number;
    AtStart start;
    Outcome outcome;
};

class SignalDisposition : public PrivateNetworkTestWithParam<SignalCase> {};

TEST_P(SignalDisposition, RunningServiceAnswersAsTabled)
{
    const SignalCase& row = GetParam();
    SpawnOptions options;
    if (row.start == AtStart::ignored) {
        options.ignoredSignals.push_back(row.number);
    } else if (row.start == AtStart::blocked) {
        options.blockedSignals.push_back(row.number);
    }
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient()) << "before the signal";

    ASSERT_TRUE(service.sendSignal(row.number));

    switch (row.outcome) {
    case Outcome::killed:
        EXPECT_EQ(service.waitExit(), ExitStatus::killed(row.number));
        EXPECT_EQ(service.stderrText(), "");
        break;
    case Outcome::quitReport: {
        EXPECT_EQ(service.waitExit(), ExitStatus::exited(2));
        const std::string& report = service.stderrText();
        EXPECT_FALSE(report.empty()) << "no report on standard error";
        EXPECT_TRUE(report.empty() || report.back() == '\n') << "report \"" << report << "\"";
        break;
    }
    case Outcome::keepsServing:
        // The service must come back to user space to accept, which is where
        // a signal with a fatal action would end it: a line proves it survived.
        EXPECT_TRUE(answersOneClient()) << "after the signal";
        EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
        // A signal blocked since exec stays pending even when ignored (the
        // kernel never discards blocked signals); any other must be gone.
        if (row.start != AtStart::blocked) {
            EXPECT_EQ(pendingSignals(service.pid()) & (std::uint64_t{1} << (row.number - 1)), 0U)
                << "the signal is pending (blocked) instead of ignored";
        }
        EXPECT_EQ(service.stderrText(), "");
        break;
    case Outcome::stopsThenContinues:
        ASSERT_TRUE(service.waitStopped()) << describe(service.poll());
        ASSERT_TRUE(service.sendSignal(SIGCONT));
        ASSERT_TRUE(service.waitContinued()) << describe(service.poll());
        EXPECT_TRUE(answersOneClient()) << "after continuing";
        EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
        EXPECT_EQ(service.stderrText(), "");
        break;
    }
    // No signal writes the error line or anything else to standard output.
    EXPECT_EQ(service.stdoutText(), "");
}

constexpr Outcome kKilled = Outcome::killed;
constexpr Outcome kQuit = Outcome::quitReport;
constexpr Outcome kServes = Outcome::keepsServing;
constexpr Outcome kStops = Outcome::stopsThenContinues;
constexpr AtStart kUsual = AtStart::asUsual;
constexpr AtStart kIgnored = AtStart::ignored;
constexpr AtStart kBlocked = AtStart::blocked;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalDisposition,
    ::testing::Values(
        SignalCase{"SIGHUP", SIGHUP, kUsual, kKilled},
        SignalCase{"SIGHUP_ignoredAtStart", SIGHUP, kIgnored, kServes},
        SignalCase{"SIGHUP_blockedAtStart", SIGHUP, kBlocked, kKilled},
        SignalCase{"SIGINT", SIGINT, kUsual, kKilled},
        SignalCase{"SIGINT_ignoredAtStart", SIGINT, kIgnored, kServes},
        SignalCase{"SIGINT_blockedAtStart", SIGINT, kBlocked, kKilled},
        SignalCase{"SIGTERM", SIGTERM, kUsual, kKilled},
        SignalCase{"SIGTERM_ignoredAtStart", SIGTERM, kIgnored, kKilled},
        SignalCase{"SIGTERM_blockedAtStart", SIGTERM, kBlocked, kKilled},
        SignalCase{"SIGQUIT", SIGQUIT, kUsual, kQuit},
        SignalCase{"SIGQUIT_ignoredAtStart", SIGQUIT, kIgnored, kQuit},
        SignalCase{"SIGQUIT_blockedAtStart", SIGQUIT, kBlocked, kQuit},
        SignalCase{"SIGABRT", SIGABRT, kUsual, kQuit},
        SignalCase{"SIGILL", SIGILL, kUsual, kQuit},
        SignalCase{"SIGTRAP", SIGTRAP, kUsual, kQuit},
        SignalCase{"SIGSTKFLT", SIGSTKFLT, kUsual, kQuit},
        SignalCase{"SIGSYS", SIGSYS, kUsual, kQuit},
        SignalCase{"SIGUSR1", SIGUSR1, kUsual, kServes},
        SignalCase{"SIGUSR1_blockedAtStart", SIGUSR1, kBlocked, kServes},
        SignalCase{"SIGUSR2", SIGUSR2, kUsual, kServes},
        SignalCase{"SIGALRM", SIGALRM, kUsual, kServes},
        SignalCase{"SIGPIPE", SIGPIPE, kUsual, kServes},
        SignalCase{"SIGXCPU", SIGXCPU, kUsual, kServes},
        SignalCase{"SIGXFSZ", SIGXFSZ, kUsual, kServes},
        SignalCase{"SIGVTALRM", SIGVTALRM, kUsual, kServes},
        SignalCase{"SIGIO", SIGIO, kUsual, kServes},
        SignalCase{"SIGPWR", SIGPWR, kUsual, kServes},
        SignalCase{"SIGPROF", SIGPROF, kUsual, kServes},
        SignalCase{"SIGCHLD", SIGCHLD, kUsual, kServes},
        SignalCase{"SIGURG", SIGURG, kUsual, kServes},
        SignalCase{"SIGWINCH", SIGWINCH, kUsual, kServes},
        SignalCase{"realTime34", 34, kUsual, kServes},
        SignalCase{"realTime50", 50, kUsual, kServes},
        SignalCase{"realTime64", 64, kUsual, kServes},
        SignalCase{"SIGBUS_sentByKill", SIGBUS, kUsual, kServes},
        SignalCase{"SIGFPE_sentByKill", SIGFPE, kUsual, kServes},
        SignalCase{"SIGSEGV_sentByKill", SIGSEGV, kUsual, kServes},
        SignalCase{"SIGTSTP", SIGTSTP, kUsual, kStops},
        SignalCase{"SIGTTIN", SIGTTIN, kUsual, kStops},
        SignalCase{"SIGTTOU", SIGTTOU, kUsual, kStops},
        SignalCase{"SIGSTOP", SIGSTOP, kUsual, kStops},
        SignalCase{"SIGCONT", SIGCONT, kUsual, kServes},
        SignalCase{"SIGKILL", SIGKILL, kUsual, kKilled}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
