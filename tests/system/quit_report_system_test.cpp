// A quit report that cannot go out at once: standard error is a pipe that
// is already full when the quit signal comes, as a stalled journal stream
// would be. The process sits in that write; the signals that end it must
// still end it there and then, and every other signal must leave the report
// to finish once the reader drains the pipe.
#include "emulation.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "owned_fd.hpp"
#include "private_network_test.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace greetline::systest {
namespace {

using systest::PrintTo;

constexpr std::string_view kReport = "SIGQUIT: quit\n";
constexpr auto kEndBudget = 5s;
// How long a process that is meant to stay stuck is watched.
constexpr auto kStaysStuckFor = 300ms;

enum class Outcome {
    killed,  // ended by the signal sent while the report was stuck
    reportsWhenDrained,  // still stuck; once drained, the report and status 2
};

struct StuckCase {
    const char* name;
    int signal;  // sent while the report is stuck; 0 for none
    std::vector<int> ignoredAtStart;
    Outcome outcome;
};

// Fills the pipe behind the process's standard error through a descriptor
// of our own, non-blocking, so the service's next write to it blocks.
// Returns how many bytes went in, or -1.
long fillStandardError(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/2";
    const OwnedFd pipe{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!pipe) {
        return -1;
    }
    const std::vector<char> chunk(4096, '.');
    long total = 0;
    for (const std::size_t size : {chunk.size(), std::size_t{1}}) {
        for (int i = 0; i < 1 << 20; ++i) {
            const ssize_t written = ::write(pipe.get(), chunk.data(), size);
            if (written < 0) {
                if (errno != EAGAIN) {
                    return -1;
                }
                break;
            }
            total += written;
        }
    }
    return total;
}

// Whether the process is inside a write(2) to standard error, from the
// system call it sleeps in.
bool blockedWritingStandardError(pid_t pid)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/syscall"};
    long number = -1;
    std::string fd;
    return file >> number >> fd && number == SYS_write && fd == "0x2";
}

bool waitBlockedWriting(pid_t pid, Clock::duration budget)
{
    const Deadline deadline{budget};
    while (!deadline.passed()) {
        if (blockedWritingStandardError(pid)) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Waits for the process to end without reading its standard error, which
// would free the report.
ExitStatus waitEndUndrained(SpawnedProcess& service, Clock::duration budget)
{
    const Deadline deadline{budget};
    for (;;) {
        const ExitStatus status = service.poll();
        if (status.kind != ExitStatus::Kind::running || deadline.passed()) {
            return status;
        }
        std::this_thread::sleep_for(2ms);
    }
}

class StuckQuitReport : public PrivateNetworkTestWithParam<StuckCase> {};

TEST_P(StuckQuitReport, EndingSignalsStillEndIt)
{
    const StuckCase& row = GetParam();
    // Every row needs the quit handler to run while the service sleeps in
    // accept4, and the killed rows need the service's handler mask.
    if (kThreadSanitizerBuild) {
        return skipInThisBuild(
            "ThreadSanitizer runs a handler only once the intercepted call "
            "the thread sleeps in (accept4) returns, and from a handler of its "
            "own that blocks every signal");
    }
    if (emulatorMisdelivers(row.signal)) {
        return skipUnderEmulation("qemu-user does not deliver this signal as the kernel does");
    }
    SpawnOptions options;
    options.ignoredSignals = row.ignoredAtStart;
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient()) << "before the signal";

    const long filler = fillStandardError(service.pid());
    ASSERT_GT(filler, 0) << "cannot fill the standard error pipe: " << errnoText(errno);
    ASSERT_TRUE(service.sendSignal(SIGQUIT));
    ASSERT_TRUE(waitBlockedWriting(service.pid(), kEndBudget))
        << "the report never blocked on the full pipe: " << describe(service.poll());

    if (row.signal != 0) {
        ASSERT_TRUE(service.sendSignal(row.signal));
    }
    switch (row.outcome) {
    case Outcome::killed: {
        const auto sent = Clock::now();
        const ExitStatus status = waitEndUndrained(service, kEndBudget);
        std::cout
            << "[ measured ] ended "
            << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count()
            << " us after the signal\n";
        EXPECT_EQ(status, ExitStatus::killed(row.signal)) << describe(status);
        // Only our filler: the report never got into the pipe.
        EXPECT_EQ(service.stderrText().size(), static_cast<std::size_t>(filler));
        break;
    }
    case Outcome::reportsWhenDrained: {
        std::this_thread::sleep_for(kStaysStuckFor);
        EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running) << describe(service.poll());
        EXPECT_TRUE(blockedWritingStandardError(service.pid()));
        const ExitStatus status = service.waitExit(kEndBudget);
        EXPECT_EQ(status, ExitStatus::exited(2)) << describe(status);
        const std::string& written = service.stderrText();
        ASSERT_GE(written.size(), static_cast<std::size_t>(filler));
        EXPECT_EQ(written.substr(static_cast<std::size_t>(filler)), kReport);
        break;
    }
    }
    EXPECT_EQ(service.stdoutText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    QuitReport, StuckQuitReport,
    ::testing::Values(
        StuckCase{"drained", 0, {}, Outcome::reportsWhenDrained},
        StuckCase{"SIGTERM", SIGTERM, {}, Outcome::killed},
        StuckCase{"SIGTERM_ignoredAtStart", SIGTERM, {SIGTERM}, Outcome::killed},
        StuckCase{"SIGHUP", SIGHUP, {}, Outcome::killed},
        StuckCase{"SIGINT", SIGINT, {}, Outcome::killed},
        StuckCase{"SIGHUP_ignoredAtStart", SIGHUP, {SIGHUP}, Outcome::reportsWhenDrained},
        StuckCase{"SIGINT_ignoredAtStart", SIGINT, {SIGINT}, Outcome::reportsWhenDrained},
        StuckCase{"secondQuitSignal", SIGABRT, {}, Outcome::reportsWhenDrained},
        StuckCase{"ignoredSignal", SIGUSR1, {}, Outcome::reportsWhenDrained},
        StuckCase{"SIGTSTP", SIGTSTP, {}, Outcome::reportsWhenDrained}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
