/*
 * Holds the signal behaviour the tests expect of the service and reads a live process's real masks
 * to set against it. The constant lists drive the expectations: a signal with a quit line is by
 * that fact also expected to be caught. signalMasks takes nothing from those lists, so the two
 * sides stay independent.
 */
#include "signal_table.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <string_view>

namespace greetline::systest {

namespace {

// SIGRTMIN is not a compile-time constant in glibc, which keeps 32 and 33 for itself, so the first
// usable number is written out.
constexpr int kFirstRealTime = 34;
constexpr int kLastSignal = 64;

struct QuitText {
    int number;
    const char* line;
};

// Written down here apart from the service's own table.
constexpr std::array kQuitTexts{
    QuitText{SIGQUIT, "SIGQUIT: quit\n"},
    QuitText{SIGABRT, "SIGABRT: abort\n"},
    QuitText{SIGILL, "SIGILL: illegal instruction\n"},
    QuitText{SIGTRAP, "SIGTRAP: trace/breakpoint trap\n"},
#ifdef SIGSTKFLT  // not on MIPS, SPARC or Alpha
    QuitText{SIGSTKFLT, "SIGSTKFLT: stack fault\n"},
#endif
    QuitText{SIGSYS, "SIGSYS: bad system call\n"},
};

constexpr std::array kIgnored{SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGIO,   SIGPWR,  SIGPROF, SIGCHLD, SIGURG,  SIGWINCH};

// These count as caught in tabledDisposition yet are also listed by ignoredSignals.
constexpr std::array kSentFaults{SIGBUS, SIGFPE, SIGSEGV};

template <std::size_t N>
bool contains(const std::array<int, N>& set, int number)
{
    return std::find(set.begin(), set.end(), number) != set.end();
}

}  // namespace

bool isTabled(int number)
{
    return number >= 1 && number <= kLastSignal && number != 32 && number != 33;
}

// Callers should ask isTabled first: 32 and 33 would fall through to defaultAction, and 65 would
// come out as ignored. SIGQUIT has a quit line and gives caught, 40 gives ignored, and SIGTERM
// matches nothing and gives defaultAction.
Disposition tabledDisposition(int number, bool ignoredAtStart)
{
    if (number == SIGHUP || number == SIGINT) {
        return ignoredAtStart ? Disposition::ignored : Disposition::defaultAction;
    }
    if (!quitReport(number).empty() || contains(kSentFaults, number)) {
        return Disposition::caught;
    }
    if (contains(kIgnored, number) || number >= kFirstRealTime) {
        return Disposition::ignored;
    }
    return Disposition::defaultAction;
}

std::string quitReport(int number)
{
    for (const QuitText& quit : kQuitTexts) {
        if (quit.number == number) {
            return quit.line;
        }
    }
    return {};
}

std::vector<int> ignoredSignals()
{
    // Yields 13 + 3 + 31 = 47 numbers, grouped by list and not sorted.
    std::vector<int> signals{kIgnored.begin(), kIgnored.end()};
    signals.insert(signals.end(), kSentFaults.begin(), kSentFaults.end());
    for (int number = kFirstRealTime; number <= kLastSignal; ++number) {
        signals.push_back(number);
    }
    return signals;
}

SignalMasks signalMasks(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    SignalMasks masks;
    int found = 0;
    const auto field = [&line](std::string_view name, std::uint64_t& into) {
        if (line.rfind(name, 0) != 0) {
            return false;
        }
        // The masks are hexadecimal: 1000 sets bit 12, which stands for signal 13.
        into = std::stoull(line.substr(name.size()), nullptr, 16);
        return true;
    };
    while (std::getline(status, line)) {
        found += field("SigBlk:", masks.blocked) ? 1 : 0;
        found += field("SigIgn:", masks.ignored) ? 1 : 0;
        found += field("SigCgt:", masks.caught) ? 1 : 0;
    }
    // Tells a process whose masks are really zero from one that could not be read.
    masks.known = found == 3;
    return masks;
}

}  // namespace greetline::systest
