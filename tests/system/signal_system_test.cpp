// How the running service answers each signal, one row per signal and way
// of starting: ended by the signal, a report and exit 2, stopped and
// continued, or nothing at all (still serving, nothing printed).
#include "emulation.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "process_info.hpp"
#include "signal_table.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The row's signal ignored or blocked when the service starts, or every one.
enum class AtStart { asUsual, ignored, blocked, everyIgnored, everyBlocked };

constexpr int kLastSignal = 64;

struct SignalCase {
    const char* name;
    int number;
    AtStart start;
    Outcome outcome;
};

class SignalDisposition : public PrivateNetworkTestWithParam<SignalCase> {};

std::string signalName(int number)
{
    std::string text = "signal ";
    text += std::to_string(number);
    if (const char* name = ::sigabbrev_np(number); name != nullptr) {
        text += " (";
        text += name;
        text += ")";
    }
    return text;
}

const char* describe(Disposition disposition)
{
    switch (disposition) {
    case Disposition::defaultAction:
        return "default";
    case Disposition::ignored:
        return "ignored";
    case Disposition::caught:
        return "caught";
    }
    return "?";
}

// Every signal's disposition and mask bit as /proc shows them, against the
// table: a signal left at its default whose default also discards it
// (SIGWINCH, SIGURG, SIGCHLD) shows only here. A signal that must act has
// to get through whoever blocked it at start, and nothing is blocked that
// was not blocked before.
::testing::AssertionResult dispositionsAsTabled(pid_t pid, const SignalCase& row)
{
    const SignalMasks masks = signalMasks(pid);
    if (!masks.known) {
        return ::testing::AssertionFailure() << "no signal masks in /proc/" << pid << "/status";
    }
    std::ostringstream wrong;
    for (int number = 1; number <= kLastSignal; ++number) {
        if (!isTabled(number)) {
            continue;
        }
        const bool rowSignal = number == row.number;
        const bool ignoredAtStart =
            row.start == AtStart::everyIgnored || (row.start == AtStart::ignored && rowSignal);
        const bool blockedAtStart =
            row.start == AtStart::everyBlocked || (row.start == AtStart::blocked && rowSignal);
        const Disposition tabled = tabledDisposition(number, ignoredAtStart);
        const std::uint64_t bit = signalBit(number);
        const Disposition seen = (masks.ignored & bit) != 0  ? Disposition::ignored
                                 : (masks.caught & bit) != 0 ? Disposition::caught
                                                             : Disposition::defaultAction;
        const bool blocked = (masks.blocked & bit) != 0;
        if (seen != tabled) {
            wrong << " " << signalName(number) << " is " << describe(seen) << ", tabled "
                  << describe(tabled) << ";";
        }
        if (blocked && (tabled != Disposition::ignored || !blockedAtStart)) {
            wrong << " " << signalName(number) << " is blocked;";
        }
    }
    if (wrong.str().empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "dispositions not as tabled:" << wrong.str();
}

// The service started as the row says: its signal, or every one, ignored or
// blocked, or nothing changed.
SpawnOptions startedAs(const SignalCase& row)
{
    SpawnOptions options;
    for (int number = 1; number <= kLastSignal; ++number) {
        const bool rowSignal = number == row.number;
        if (row.start == AtStart::everyIgnored || (row.start == AtStart::ignored && rowSignal)) {
            options.ignoredSignals.push_back(number);
        }
        if (row.start == AtStart::everyBlocked || (row.start == AtStart::blocked && rowSignal)) {
            options.blockedSignals.push_back(number);
        }
    }
    return options;
}

TEST_P(SignalDisposition, ProcShowsTheTabledDispositions)
{
    if (serviceRunsEmulated()) {
        return skipUnderEmulation("/proc shows qemu-user's own dispositions and masks");
    }
    const SignalCase& row = GetParam();
    SpawnedProcess service{startedAs(row)};
    ASSERT_TRUE(startListening(service));
    EXPECT_TRUE(dispositionsAsTabled(service.pid(), row));
}

TEST_P(SignalDisposition, RunningServiceAnswersAsTabled)
{
    const SignalCase& row = GetParam();
    if (emulatorMisdelivers(row.number)) {
        return skipUnderEmulation("qemu-user does not deliver this signal as the kernel does");
    }
    if (row.outcome == Outcome::quitReport && kThreadSanitizerBuild) {
        return skipInThisBuild(
            "ThreadSanitizer runs a handler only once the intercepted call the "
            "thread sleeps in returns, and the idle service sleeps in accept4");
    }
    SpawnedProcess service{startedAs(row)};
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
        // One line that names the signal, so a log tells which one it was.
        EXPECT_EQ(service.stderrText(), quitReport(row.number));
        break;
    }
    case Outcome::keepsServing:
        // The service must come back to user space to accept, which is where
        // a signal with a fatal action would end it: a line proves it survived.
        EXPECT_TRUE(answersOneClient()) << "after the signal";
        EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
        // Ignored means discarded, also where it was blocked at start (the
        // kernel never discards a signal that is blocked). An emulator's
        // pending set in /proc is its own, not the service's.
        if (!serviceRunsEmulated()) {
            EXPECT_EQ(pendingSignals(service.pid()) & signalBit(row.number), 0U)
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
constexpr AtStart kEveryIgnored = AtStart::everyIgnored;
constexpr AtStart kEveryBlocked = AtStart::everyBlocked;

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
        SignalCase{"SIGTERM_everySignalIgnoredAtStart", SIGTERM, kEveryIgnored, kKilled},
        SignalCase{"SIGQUIT_everySignalBlockedAtStart", SIGQUIT, kEveryBlocked, kQuit},
        SignalCase{"SIGHUP_everySignalIgnoredAtStart", SIGHUP, kEveryIgnored, kServes},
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

// Real-time signals queue one instance per send, each counted against the
// user's RLIMIT_SIGPENDING. Sent to a service started with every signal
// blocked, the ignored ones must still be discarded, or they pile up and
// other processes of the same user lose queued signals.
class QueuedSignals : public PrivateNetworkTest {};

// The signals queued for the process's real user, the first number of SigQ.
long queuedForUser(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigQ:", 0) == 0) {
            return std::stol(line.substr(5));
        }
    }
    return -1;
}

TEST_F(QueuedSignals, IgnoredOnesDoNotPileUpWhenBlockedAtStart)
{
    if (serviceRunsEmulated()) {
        return skipUnderEmulation(
            "after hundreds of queued real-time signals qemu-user stops serving, and /proc "
            "shows qemu-user's own pending signals and SigQ");
    }
    constexpr int kSent = 300;
    const int number = SIGRTMIN + 2;
    SpawnOptions options;
    for (int blocked = 1; blocked <= kLastSignal; ++blocked) {
        options.blockedSignals.push_back(blocked);
    }
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient());
    const long before = queuedForUser(service.pid());
    ASSERT_GE(before, 0);

    for (int i = 0; i < kSent; ++i) {
        ASSERT_EQ(::sigqueue(service.pid(), number, sigval{i}), 0)
            << "signal " << i << ": " << errnoText(errno);
    }
    ASSERT_TRUE(answersOneClient()) << "after the signals";
    EXPECT_EQ(pendingSignals(service.pid()) & signalBit(number), 0U)
        << signalName(number) << " is pending";
    // Other processes of the user may queue a few meanwhile; not hundreds.
    EXPECT_LT(queuedForUser(service.pid()), before + kSent / 2)
        << "SigQ was " << before << " before " << kSent << " signals";
    EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running);
}

}  // namespace
}  // namespace greetline::systest
