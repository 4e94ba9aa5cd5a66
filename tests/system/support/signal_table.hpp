#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace greetline::systest {

// What the service does with a signal once it has started.
enum class Disposition {
    defaultAction,  // the system's own action: end, stop, continue
    ignored,
    caught,  // a handler of the service's (the quit report, the fault rule)
};

// The service's signal table for signal number (1 to 64): SIGHUP and SIGINT
// default unless ignored at start, the quit-type signals and SIGBUS, SIGFPE,
// SIGSEGV caught, the ignored set and the real-time signals ignored, the
// rest default. Signals 32 and 33 belong to the C library and are not in it.
Disposition tabledDisposition(int number, bool ignoredAtStart);

// Whether the signal is in the table at all.
bool isTabled(int number);

// The whole line the service writes on standard error after a quit-type
// signal; empty for any other signal.
std::string quitReport(int number);

// Every signal the service ignores (sent by another process, SIGBUS, SIGFPE
// and SIGSEGV are ignored too).
std::vector<int> ignoredSignals();

// Blocked, ignored and caught signals of a process (SigBlk, SigIgn, SigCgt
// of /proc/PID/status, bit n-1 for signal n); all 0 if unknown.
struct SignalMasks {
    std::uint64_t blocked = 0;
    std::uint64_t ignored = 0;
    std::uint64_t caught = 0;
    bool known = false;
};
SignalMasks signalMasks(pid_t pid);

constexpr std::uint64_t signalBit(int number)
{
    return std::uint64_t{1} << (number - 1);
}

}  // namespace greetline::systest
