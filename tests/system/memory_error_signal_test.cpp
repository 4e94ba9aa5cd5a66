// SIGBUS with BUS_MCEERR_AO is the kernel's report that a page of ours went
// bad before anything touched it: there is no faulting instruction, so it
// is no fault, and it must leave SIGBUS as it was, so that SIGBUS sent by
// another process stays ignored. BUS_MCEERR_AR (broken memory consumed by
// an instruction) is a real fault. No process may send a signal with such
// a code to another, so the test stands in for the kernel the way a tracer
// can: it stops the service as a kill(2)'s SIGBUS is delivered, and
// rewrites the signal's code before letting it through.
#include "emulation.hpp"
#include "errno_text.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "signal_table.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <cerrno>
#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>

namespace greetline::systest {
namespace {

using systest::PrintTo;

struct MemoryErrorCase {
    const char* name;
    int code;
    bool sigbusStaysCaught;
};

class MemoryErrorSignal : public PrivateNetworkTestWithParam<MemoryErrorCase> {};

// Waits, as the tracer, for the traced child to stop; returns the stop
// signal, or 0 when it did not stop within the budget.
int waitTraceeStop(pid_t pid, Clock::duration budget)
{
    const Deadline deadline{budget};
    while (!deadline.passed()) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG | __WALL);
        if (got == pid && WIFSTOPPED(status)) {
            return WSTOPSIG(status);
        }
        if (got == pid) {
            return 0;  // ended
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

TEST_P(MemoryErrorSignal, LeavesSigbusIgnoredWhenNoInstructionFaulted)
{
    const MemoryErrorCase& row = GetParam();
    if (serviceRunsEmulated()) {
        // A SIGBUS that reports a memory error is the emulator's own to
        // take; it never reaches the service as the kernel sent it.
        return skipUnderEmulation(
            "a memory-error SIGBUS goes to qemu-user, which takes it for a fault of its own; "
            "and /proc shows qemu-user's own dispositions");
    }
    SpawnedProcess service;
    ASSERT_TRUE(startListening(service));
    ASSERT_TRUE(answersOneClient()) << "before the report";

    if (::ptrace(PTRACE_SEIZE, service.pid(), nullptr, nullptr) != 0) {
        return cannotRunHere(std::string{"ptrace(PTRACE_SEIZE): "} + errnoText(errno));
    }
    ASSERT_TRUE(service.sendSignal(SIGBUS));
    ASSERT_EQ(waitTraceeStop(service.pid(), kWaitBudget), SIGBUS) << "no signal-delivery stop";
    siginfo_t info{};
    ASSERT_EQ(::ptrace(PTRACE_GETSIGINFO, service.pid(), nullptr, &info), 0) << errnoText(errno);
    info.si_code = row.code;
    ASSERT_EQ(::ptrace(PTRACE_SETSIGINFO, service.pid(), nullptr, &info), 0) << errnoText(errno);
    // Detaching from the stop delivers the signal, with the code set above.
    ASSERT_EQ(::ptrace(PTRACE_DETACH, service.pid(), nullptr, SIGBUS), 0) << errnoText(errno);

    // A client, too, lets a handler held back by a sanitizer runtime run.
    ASSERT_TRUE(answersOneClient()) << "after the report";
    const SignalMasks masks = signalMasks(service.pid());
    ASSERT_TRUE(masks.known);
    EXPECT_EQ((masks.caught & signalBit(SIGBUS)) != 0, row.sigbusStaysCaught)
        << "SIGBUS caught " << ((masks.caught & signalBit(SIGBUS)) != 0);
    if (row.sigbusStaysCaught) {
        ASSERT_TRUE(service.sendSignal(SIGBUS));
        EXPECT_TRUE(answersOneClient()) << "after SIGBUS from another process";
        EXPECT_EQ(service.poll().kind, ExitStatus::Kind::running) << describe(service.poll());
    }
    EXPECT_EQ(service.stdoutText(), "");
    EXPECT_EQ(service.stderrText(), "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, MemoryErrorSignal,
    ::testing::Values(
        // Ignored: nothing here to drop, and touching the page would bring
        // BUS_MCEERR_AR.
        MemoryErrorCase{"reportedBeforeUse", BUS_MCEERR_AO, true},
        // A real fault: the default action is back, and the instruction
        // that consumed the memory, run again, ends the process with it.
        MemoryErrorCase{"consumedByAnInstruction", BUS_MCEERR_AR, false}),
    RowName{});
// clang-format on

}  // namespace
}  // namespace greetline::systest
