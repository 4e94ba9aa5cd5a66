#include "signals.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace greetline {
namespace {

struct FaultCase {
    // cppcheck-suppress unusedStructMember
    const char* name;  // read by the test-name generator below
    int number;
    int code;
    bool real;
};

class FaultSignal : public ::testing::TestWithParam<FaultCase> {};

// Only an instruction that faulted is a fault: returning from the handler
// would run it again. Everything else is a report or a request, ignored.
TEST_P(FaultSignal, IsARealFaultOnlyWithAFaultingInstruction)
{
    const FaultCase& row = GetParam();
    EXPECT_EQ(isRealFault(row.number, row.code), row.real);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, FaultSignal,
    ::testing::Values(
        FaultCase{"busSentByKill", SIGBUS, SI_USER, false},
        FaultCase{"busSentByTgkill", SIGBUS, SI_TKILL, false},
        FaultCase{"busSentBySigqueue", SIGBUS, SI_QUEUE, false},
        FaultCase{"busMemoryErrorReported", SIGBUS, BUS_MCEERR_AO, false},
        FaultCase{"busMemoryErrorConsumed", SIGBUS, BUS_MCEERR_AR, true},
        FaultCase{"busMisaligned", SIGBUS, BUS_ADRALN, true},
        FaultCase{"busNoSuchAddress", SIGBUS, BUS_ADRERR, true},
        FaultCase{"busObjectError", SIGBUS, BUS_OBJERR, true},
        FaultCase{"segvUnmapped", SIGSEGV, SEGV_MAPERR, true},
        FaultCase{"segvProtected", SIGSEGV, SEGV_ACCERR, true},
        FaultCase{"segvFromTheKernel", SIGSEGV, SI_KERNEL, true},
        FaultCase{"segvSentByKill", SIGSEGV, SI_USER, false},
        // The same number as BUS_MCEERR_AO, but no memory report.
        FaultCase{"segvCode5", SIGSEGV, 5, true},
        FaultCase{"fpeDivideByZero", SIGFPE, FPE_INTDIV, true},
        FaultCase{"fpeSentBySigqueue", SIGFPE, SI_QUEUE, false}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string{row.param.name}; });
// clang-format on

}  // namespace
}  // namespace greetline
