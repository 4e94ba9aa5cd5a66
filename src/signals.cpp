#include "signals.hpp"

#include <array>
#include <csignal>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace greetline {

namespace {

constexpr int kExitAfterQuitSignal = 2;
constexpr int kFirstRealTimeSignal = 34;
constexpr int kLastRealTimeSignal = 64;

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
    QuitSignal{SIGSTKFLT, "SIGSTKFLT: stack fault\n"},
    QuitSignal{SIGSYS, "SIGSYS: bad system call\n"},
};

constexpr std::array kIgnoredSignals{
    SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ,  SIGVTALRM,
    SIGIO,   SIGPWR,  SIGPROF, SIGCHLD, SIGURG,  SIGWINCH,
};

constexpr std::array kFaultSignals{SIGBUS, SIGFPE, SIGSEGV};

constexpr std::array kDefaultSignals{SIGTERM, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};

constexpr std::array kKeepIgnoredSignals{SIGHUP, SIGINT};

// A fault handler may run because the stack itself overflowed.
alignas(16) std::array<std::byte, std::size_t{64} * 1024> alternateStack;

void onQuitSignal(int number) noexcept
{
    std::string_view report = "signal: quit\n";
    for (const auto& quit : kQuitSignals) {
        if (quit.number == number) {
            report = quit.report;
        }
    }
    // Nothing to do if standard error is gone; the exit status still tells.
    if (::write(STDERR_FILENO, report.data(), report.size()) < 0) {
        ::_exit(kExitAfterQuitSignal);
    }
    ::_exit(kExitAfterQuitSignal);
}

void onFaultSignal(int number, siginfo_t* info, void* /*context*/) noexcept
{
    // kill(2), tgkill(2) and sigqueue(2) give si_code <= 0; those are
    // requests from another process and are ignored.
    if (info != nullptr && info->si_code <= 0) {
        return;
    }
    // A real fault: fall back to the default action, and returning retries
    // the faulting instruction, which now ends the process with the signal.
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

void setDisposition(int number, void (*handler)(int)) noexcept
{
    sigset_t all;
    sigfillset(&all);
    setDisposition(number, handler, all);
}

bool ignoredAtStart(int number) noexcept
{
    struct sigaction current {};
    return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void installSignalHandlers() noexcept
{
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    static_cast<void>(::sigaltstack(&stack, nullptr));

    sigset_t unblock;
    sigemptyset(&unblock);
    // A report can block on a full standard error (a stalled journal, a
    // pipe nobody reads); the signals that end the process must still end
    // it then, or stopping the service would need SIGKILL. Everything else
    // stays blocked while the report is written.
    sigset_t blockedWhileReporting;
    sigfillset(&blockedWhileReporting);

    for (const int number : kKeepIgnoredSignals) {
        if (!ignoredAtStart(number)) {
            setDisposition(number, SIG_DFL);
            sigaddset(&unblock, number);
            sigdelset(&blockedWhileReporting, number);
        }
    }
    for (const int number : kDefaultSignals) {
        setDisposition(number, SIG_DFL);
        sigaddset(&unblock, number);
    }
    sigdelset(&blockedWhileReporting, SIGTERM);
    for (const auto& quit : kQuitSignals) {
        setDisposition(quit.number, onQuitSignal, blockedWhileReporting);
        sigaddset(&unblock, quit.number);
    }
    for (const int number : kIgnoredSignals) {
        setDisposition(number, SIG_IGN);
    }
    for (int number = kFirstRealTimeSignal; number <= kLastRealTimeSignal; ++number) {
        setDisposition(number, SIG_IGN);
    }
    for (const int number : kFaultSignals) {
        struct sigaction action {};
        action.sa_sigaction = onFaultSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        static_cast<void>(::sigaction(number, &action, nullptr));
        sigaddset(&unblock, number);
    }

    // A signal blocked by whoever started us would otherwise never arrive.
    static_cast<void>(::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr));
}

}  // namespace greetline
