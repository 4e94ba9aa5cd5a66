/*
 * Inspects processes from outside by reading Linux's /proc, and looks up tools and build traits on
 * disk for the tests. The functions keep no state: each call opens what it needs, reads it and
 * closes it again, so a result is a snapshot that may be stale by the time it returns. Failure
 * comes back as a value, such as -1, 0, false or empty. The descriptor counters share one
 * directory walk, and both pending-signal queries share one parser.
 */
#include "process_info.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace greetline::systest {

int countOpenFds(pid_t pid)
{
    return countOpenFdsTo(pid, "");
}

// Counts at least once, even with no budget left. With expected 5 and successive counts of 7, 6
// and 5 it sleeps twice and returns 5. An unreadable process gives -1, which is not above a normal
// expected value, so the loop ends at once and the caller gets the -1.
int settleOpenFds(pid_t pid, int expected, Clock::duration budget)
{
    const Deadline deadline{budget};
    int count = countOpenFds(pid);
    while (count > expected && !deadline.passed()) {
        std::this_thread::sleep_for(2ms);
        count = countOpenFds(pid);
    }
    return count;
}

int highestOpenFd(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    // Entry names are the descriptor numbers, so 0, 1, 2 and 7 give 7. A process with no
    // descriptors gives -1 too, just like an unreadable one.
    int highest = -1;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function\'s own
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            highest = std::max(highest, static_cast<int>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    ::closedir(dir);
    return highest;
}

bool fdIsOpen(pid_t pid, int fd)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat info {};
    // lstat asks about the link entry itself, not the file or socket behind it. A process that is
    // gone or unreadable counts as not open.
    return ::lstat(path.c_str(), &info) == 0;
}

// When pid is the calling process, the descriptor that opendir holds is listed and counted as
// well.
int countOpenFdsTo(pid_t pid, std::string_view prefix)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function\'s own
    while (const dirent* entry = ::readdir(dir)) {
        std::array<char, 256> target{};
        const std::string link = path + "/" + entry->d_name;
        // readlink writes no terminating null, so the comparison below uses the returned length. A
        // descriptor closed since readdir gives -1 here and is left out of the count.
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (entry->d_name[0] != '.' && length > 0
            && std::string_view{target.data(), static_cast<std::size_t>(length)}.starts_with(
                prefix)) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

std::vector<pid_t> threadsNamed(pid_t pid, std::string_view name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task";
    std::vector<pid_t> threads;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return threads;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function\'s own
    while (const dirent* entry = ::readdir(dir)) {
        std::ifstream comm{path + "/" + entry->d_name + "/comm"};
        std::string threadName;
        // getline drops the newline that ends comm, so the names compare exactly. Linux keeps at
        // most 15 characters of a thread name, so a longer name finds nothing. A thread that has
        // already ended fails the read and is passed over.
        if (entry->d_name[0] != '.' && std::getline(comm, threadName) && threadName == name) {
            threads.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
    }
    ::closedir(dir);
    return threads;
}

long residentKiB(pid_t pid)
{
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The 6 skips "VmRSS:"; strtol then passes over the blanks and stops at the unit, so
            // "VmRSS:    1234 kB" gives 1234.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

namespace {

std::uint64_t pendingSignalsIn(const std::string& statusPath)
{
    std::ifstream status{statusPath};
    std::string line;
    std::uint64_t pending = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            // The masks are hexadecimal and are merged: 200 in one line and 4000 in the other give
            // 0x4200, signals 10 and 15.
            pending |= std::strtoull(line.c_str() + 7, nullptr, 16);
        }
    }
    return pending;
}

}  // namespace

std::uint64_t pendingSignals(pid_t pid)
{
    return pendingSignalsIn("/proc/" + std::to_string(pid) + "/status");
}

// The process-wide status file shows only the main thread's own set, so a signal aimed at another
// thread is visible only through this overload.
std::uint64_t pendingSignals(pid_t pid, pid_t tid)
{
    return pendingSignalsIn("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid)
                            + "/status");
}

std::string findTool(std::string_view name)
{
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // The last element has no colon after it; emptying rest there ends the loop once that
        // directory has been tried.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) {
            continue;
        }
        std::string candidate = std::string{dir} + "/" + std::string{name};
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string toolMissingReason(std::string_view name, std::string_view package)
{
    if (!findTool(name).empty()) {
        return {};
    }
    return std::string{name} + " not found on PATH (install package " + std::string{package}
           + ", e.g. scripts/deps.sh test)";
}

bool usesAddressSanitizer(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The whole file is gathered before the search, so a name that straddles two reads is still
    // found.
    std::string contents;
    std::array<char, 65536> buffer{};
    for (int round = 0; round < 4096; ++round) {  // up to 256 MiB
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        contents.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return contents.find("__asan_init") != std::string::npos;
}

}  // namespace greetline::systest
