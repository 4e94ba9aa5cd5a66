#pragma once

namespace greetline {

// Takes over the process's signal dispositions for serving:
// - SIGHUP, SIGINT end the process, unless they were ignored at start;
// - SIGTERM ends it, even if it was ignored at start;
// - quit-type signals (SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGSTKFLT, SIGSYS)
//   write a short report to standard error and exit with status 2; a
//   report stuck on a full standard error still lets the signals above
//   end the process;
// - SIGBUS, SIGFPE, SIGSEGV sent by another process are ignored, a real
//   fault still kills the process with that signal;
// - the notification signals (SIGPIPE, SIGCHLD, SIGUSR1, ..., real-time
//   signals) are ignored;
// - job-control signals keep the system's default action.
// Every handler restarts interrupted system calls and is async-signal-safe.
void installSignalHandlers() noexcept;

}  // namespace greetline
