/*
 * Reads the CPU time and peak memory of the watched processes from /proc. The CPU figure is a
 * running total, so a caller takes it at both ends of an interval and subtracts; the memory peak
 * needs resetPeakRss before the work and peakRssKib after it. One unreadable process fails the
 * whole reading, because a partial sum would look valid.
 */
#include "server_probe.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace greetline::load {

namespace {

// Returns an empty string when the file cannot be opened, which callers notice by the text they
// fail to find. At most 64 reads of 4096 bytes are made, 262,144 bytes in all.
std::string readSmallFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Fields 14 and 15 of /proc/PID/stat, counted after the command name, whose
// closing parenthesis is the last one on the line.
long cpuTicks(int pid)
{
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    const char* cursor = stat.c_str() + paren + 1;
    long utime = -1;
    long stime = -1;
    // After ")" come field 3 (state) onwards; utime is field 14.
    for (int field = 3; field <= 15 && *cursor != '\0'; ++field) {
        while (*cursor == ' ') {
            ++cursor;
        }
        char* end = nullptr;
        if (field == 14) {
            utime = std::strtol(cursor, &end, 10);
        } else if (field == 15) {
            stime = std::strtol(cursor, &end, 10);
        }
        while (*cursor != ' ' && *cursor != '\0') {
            ++cursor;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace

double ServerProbe::cpuMicroseconds() const
{
    const double tickMicroseconds = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    long ticks = 0;
    for (const int pid : pids_) {
        const long own = cpuTicks(pid);
        if (own < 0) {
            return -1.0;
        }
        ticks += own;
    }
    return static_cast<double>(ticks) * tickMicroseconds;
}

bool ServerProbe::resetPeakRss() const
{
    // A failure for one process does not stop the others from being reset, as all is tested last.
    bool all = true;
    for (const int pid : pids_) {
        const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // 5 resets the peak resident set size to the current one.
        all = fd >= 0 && ::write(fd, "5", 1) == 1 && all;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return all;
}

long ServerProbe::peakRssKib() const
{
    long total = 0;
    for (const int pid : pids_) {
        const std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
        const std::size_t at = status.find("VmHWM:");
        if (at == std::string::npos) {
            return -1;
        }
        // strtol skips the blanks after the label and stops at the unit, so "VmHWM:  1234 kB" adds
        // 1234.
        total += std::strtol(status.c_str() + at + std::strlen("VmHWM:"), nullptr, 10);
    }
    return total;
}

}  // namespace greetline::load
