#pragma once

#include <csignal>

namespace greetline {

// Takes over the process's signal dispositions for serving:
// - SIGHUP, SIGINT end the process, unless they were ignored at start;
// - SIGTERM ends it, even if it was ignored at start;
// - quit-type signals (SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGSTKFLT, SIGSYS)
//   write a short report to standard error and exit with status 2; a
//   report stuck on a full standard error still lets the signals above
//   end the process;
// - SIGBUS, SIGFPE, SIGSEGV are ignored unless they are a real fault, which
//   still kills the process with that signal;
// - the notification signals (SIGPIPE, SIGCHLD, SIGUSR1, ..., real-time
//   signals) are ignored, and discarded even if they were blocked at start:
//   neither the accept loop's thread nor the writer's blocks a signal, but
//   for the ones a quit report holds off while it is written;
// - job-control signals keep the system's default action.
// As the init of a PID namespace, where the kernel drops a signal left at
// its default action, the signals that end the process exit with 128 plus
// the signal's number instead. Every handler restarts interrupted system
// calls and is async-signal-safe.
void installSignalHandlers() noexcept;

// Whether a SIGBUS, SIGFPE or SIGSEGV with this si_code comes from an
// instruction of ours that faulted, which returning from the handler runs
// again. kill(2), tgkill(2) and sigqueue(2) give si_code <= 0. BUS_MCEERR_AO
// reports memory the kernel found broken before anything here touched it:
// there is no instruction to run again, and nothing to drop, since should
// we touch it, the kernel sends BUS_MCEERR_AR, which is a real fault.
constexpr bool isRealFault(int number, int code) noexcept
{
    return code > 0 && !(number == SIGBUS && code == BUS_MCEERR_AO);
}

}  // namespace greetline
