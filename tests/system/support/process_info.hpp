#pragma once

#include "deadline.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace greetline::systest {

// Open descriptors of a process, from /proc/PID/fd; -1 if it cannot be read.
int countOpenFds(pid_t pid);

// Waits until the process holds at most `expected` descriptors; returns the
// last count seen (so a caller can report a leak).
int settleOpenFds(pid_t pid, int expected, Clock::duration budget = 2s);

// Highest open descriptor number of a process; -1 if it cannot be read.
int highestOpenFd(pid_t pid);

// Whether descriptor fd of the process is open.
bool fdIsOpen(pid_t pid, int fd);

// How many open descriptors of a process link to a target that begins
// with the prefix ("socket:", "anon_inode:[eventpoll]"); -1 if unreadable.
int countOpenFdsTo(pid_t pid, std::string_view prefix);

// The threads of a process whose name (/proc/PID/task/TID/comm) is name.
std::vector<pid_t> threadsNamed(pid_t pid, std::string_view name);

// Resident set size in KiB from /proc/PID/status; -1 if unknown.
long residentKiB(pid_t pid);

// Signals pending for the process (thread and shared sets of
// /proc/PID/status, bit n-1 for signal n); 0 if unknown.
std::uint64_t pendingSignals(pid_t pid);

// The same for one thread of the process, from /proc/PID/task/TID/status.
std::uint64_t pendingSignals(pid_t pid, pid_t tid);

// Full path of an executable found on PATH, or empty.
std::string findTool(std::string_view name);

// Empty if the tool is on PATH, else a reason to skip naming the package.
std::string toolMissingReason(std::string_view name, std::string_view package);

// True when the executable at path is linked with AddressSanitizer, which
// opens descriptors of its own and starts slower; read from the file itself.
bool usesAddressSanitizer(const char* path);

}  // namespace greetline::systest
