#pragma once

#include "spawned_process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace greetline::systest {

// Empty when strace can trace a child here, else why not (for cannotRunHere).
// Checked once per process.
const std::string& straceUnavailableReason();

// The service run under `strace -f -qq`, with faults injected into its real
// system calls by strace options such as "-e", "inject=bind:error=EACCES".
// The trace (only the traced calls, see -e trace=) goes to a private file so
// a test can confirm that the injection fired. strace exits the way the
// service does, so the spawned process's status is the service's.
class TracedService {
public:
    explicit TracedService(const std::vector<std::string>& straceOptions, SpawnOptions base = {});
    TracedService(const TracedService&) = delete;
    TracedService& operator=(const TracedService&) = delete;
    // Ends the service by its own PID first: strace 6.1 has no
    // --kill-on-exit, and a killed tracer would leave its tracee running.
    ~TracedService();

    [[nodiscard]] SpawnedProcess& strace() { return strace_; }

    // The service's own PID once it has replaced strace's child; -1 if it
    // has not appeared (or already ended) within the budget.
    pid_t servicePid(Clock::duration budget = kWaitBudget);

    // The trace written so far.
    [[nodiscard]] std::string traceText() const;

private:
    std::string traceDir_;
    std::string tracePath_;
    SpawnedProcess strace_;
    pid_t service_ = -1;
};

// Options that trace nothing but the given calls through seccomp, so a
// traced service under load is slowed as little as possible.
std::vector<std::string> quietTraceOf(const std::string& calls);

// The lines of a trace with every call whole. strace -f splits a call that
// another thread's call overlaps into "PID name(args <unfinished ...>" and,
// later, "PID <... name resumed>) = result", and marks an injection only on
// the second; the two are joined back into one line, where the first began,
// with its PID column and any time stamp (-ttt).
std::vector<std::string> wholeCallLines(const std::string& trace);

// The calls of a trace, one a line as "name(arguments) = result", without
// strace's PID column and the padding before the result, each call whole.
std::vector<std::string> tracedCalls(const std::string& trace);

// Whether the trace line (as strace or wholeCallLines writes it) is a call
// of that name.
bool isCallLine(const std::string& line, std::string_view call);

// How many calls of that name, or of any of the names of a set written as
// strace's trace= takes it ("clone,clone3"), the trace shows replaced with
// an error ("(INJECTED)"), each call whole.
int injectedCalls(const std::string& trace, const std::string& call);

}  // namespace greetline::systest
