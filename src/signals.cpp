#include "signals.hpp"

#include <array>
#include <string_view>
#include <unistd.h>

namespace greetline {

namespace {

constexpr int kExitAfterQuitSignal = 2;
// What a shell and container runtimes report for a death by signal n.
constexpr int kExitBySignalBase = 128;
// The C library keeps 32 and 33 for its own threads. The last real-time
// signal is the architecture's: 64 on most, 127 on MIPS.
constexpr int kFirstRealTimeSignal = 34;

// cppcheck does not follow the reads through the constexpr table below.
struct QuitSignal {
    // cppcheck-suppress unusedStructMember
    int number;
    // cppcheck-suppress unusedStructMember
    std::string_view report;
};

// Preformatted so the handler only has to write(2) and _exit(2).
constexpr std::array kQuitSignals{
    QuitSignal{SIGQUIT, "SIGQUIT: quit\n"},
    QuitSignal{SIGABRT, "SIGABRT: abort\n"},
    QuitSignal{SIGILL, "SIGILL: illegal instruction\n"},
    QuitSignal{SIGTRAP, "SIGTRAP: trace/breakpoint trap\n"},
#ifdef SIGSTKFLT  // not on MIPS, SPARC or Alpha
    QuitSignal{SIGSTKFLT, "SIGSTKFLT: stack fault\n"},
#endif
    QuitSignal{SIGSYS, "SIGSYS: bad system call\n"},
};

constexpr std::array kIgnoredSignals{
    SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ,  SIGVTALRM,
    SIGIO,   SIGPWR,  SIGPROF, SIGCHLD, SIGURG,  SIGWINCH,
};

constexpr std::array kFaultSignals{SIGBUS, SIGFPE, SIGSEGV};

constexpr std::array kJobControlSignals{SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};

constexpr std::array kKeepIgnoredSignals{SIGHUP, SIGINT};

void onQuitSignal(int number) noexcept
{
    for (const auto& quit : kQuitSignals) {
        if (quit.number == number) {
            // Nothing to do if standard error is gone; the exit status still tells.
            [[maybe_unused]] const ssize_t written =
                ::write(STDERR_FILENO, quit.report.data(), quit.report.size());
        }
    }
    ::_exit(kExitAfterQuitSignal);
}

// The kernel never gives the init of a PID namespace the default action of
// a signal: it drops it, so there the service ends itself.
void onEndingSignalAsInit(int number) noexcept
{
    ::_exit(kExitBySignalBase + number);
}

void onFaultSignal(int number, siginfo_t* info, void* /*context*/) noexcept
{
    if (!isRealFault(number, info->si_code)) {
        return;
    }
    // Fall back to the default action: returning retries the faulting
    // instruction, which now ends the process with the signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    static_cast<void>(::sigaction(number, &fallback, nullptr));
}

void setDisposition(int number, void (*handler)(int), const sigset_t& blockedInHandler) noexcept
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = blockedInHandler;
    action.sa_flags = SA_RESTART;
    static_cast<void>(::sigaction(number, &action, nullptr));
}

bool ignoredAtStart(int number) noexcept
{
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installSignalHandlers() noexcept
{
    // The signals that end the process take their default action, except
    // in an init, which the kernel would let ignore them.
    void (*const ending)(int) = ::getpid() == 1 ? onEndingSignalAsInit : SIG_DFL;
    // A report can block on a full standard error (a stalled journal, a
    // pipe nobody reads); the signals that end the process must still end
    // it then, or stopping the service would need SIGKILL. Everything else
    // stays blocked while the report is written.
    sigset_t blockedWhileReporting;
    sigfillset(&blockedWhileReporting);
    sigset_t all;
    sigfillset(&all);

    for (const int number : kKeepIgnoredSignals) {
        if (!ignoredAtStart(number)) {
            setDisposition(number, ending, all);
            sigdelset(&blockedWhileReporting, number);
        }
    }
    setDisposition(SIGTERM, ending, all);
    sigdelset(&blockedWhileReporting, SIGTERM);
    for (const int number : kJobControlSignals) {
        setDisposition(number, SIG_DFL, all);
    }
    for (const auto& quit : kQuitSignals) {
        setDisposition(quit.number, onQuitSignal, blockedWhileReporting);
    }
    for (const int number : kIgnoredSignals) {
        setDisposition(number, SIG_IGN, all);
    }
    const int lastRealTimeSignal = SIGRTMAX;
    for (int number = kFirstRealTimeSignal; number <= lastRealTimeSignal; ++number) {
        setDisposition(number, SIG_IGN, all);
    }
    for (const int number : kFaultSignals) {
        struct sigaction action {};
        action.sa_sigaction = onFaultSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        static_cast<void>(::sigaction(number, &action, nullptr));
    }

    // Whoever started us may have blocked signals. A blocked signal is never
    // discarded, not even an ignored one: it would stay pending, counted
    // against the user's queued-signal limit, and one that ends the process
    // would never arrive. Nothing here needs a signal blocked.
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &none, nullptr));
}

}  // namespace greetline
