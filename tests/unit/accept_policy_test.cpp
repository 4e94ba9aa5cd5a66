#include "accept_policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

namespace greetline {
namespace {

struct AcceptCase {
    int code;
    AcceptOutcome outcome;
    bool fallback;
};

std::ostream& operator<<(std::ostream& out, const AcceptCase& c)
{
    return out << "errno " << c.code;
}

class AcceptPolicy : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptPolicy, ClassifiesTheError)
{
    const AcceptCase& c = GetParam();
    EXPECT_EQ(classifyAcceptError(c.code), c.outcome) << "errno " << c.code;
    EXPECT_EQ(acceptNeedsFallback(c.code), c.fallback) << "errno " << c.code;
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptPolicy,
                         ::testing::Values(AcceptCase{EAGAIN, AcceptOutcome::waitReadable, false},
                                           AcceptCase{ECONNABORTED, AcceptOutcome::retryNow, false},
                                           AcceptCase{EINTR, AcceptOutcome::stop, false},
                                           AcceptCase{EMFILE, AcceptOutcome::stop, false},
                                           AcceptCase{ENFILE, AcceptOutcome::stop, false},
                                           AcceptCase{ENOBUFS, AcceptOutcome::stop, false},
                                           AcceptCase{ENOMEM, AcceptOutcome::stop, false},
                                           AcceptCase{EPROTO, AcceptOutcome::stop, false},
                                           AcceptCase{EPERM, AcceptOutcome::stop, false},
                                           AcceptCase{ENOSYS, AcceptOutcome::stop, true},
                                           AcceptCase{EINVAL, AcceptOutcome::stop, true},
                                           AcceptCase{EACCES, AcceptOutcome::stop, true},
                                           AcceptCase{EFAULT, AcceptOutcome::stop, true}));

TEST(SocketPolicy, FallsBackOnlyForUnsupportedFlags)
{
    EXPECT_TRUE(socketNeedsFallback(EPROTONOSUPPORT));
    EXPECT_TRUE(socketNeedsFallback(EINVAL));
    for (const int code : {EACCES, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAFNOSUPPORT, EPERM}) {
        EXPECT_FALSE(socketNeedsFallback(code)) << "errno " << code;
    }
}

}  // namespace
}  // namespace greetline

namespace greetline {
namespace {

// A run of loop events: 'w' the listener reported a connection, 's' an
// accept succeeded, 'e' an accept found the queue empty. For every 's' the
// expected decision: 'a' accept again at once, 'w' wait first.
struct PacingCase {
    const char* name;
    std::string events;
    std::string decisions;
};

std::ostream& operator<<(std::ostream& out, const PacingCase& c)
{
    return out << c.name;
}

std::string repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, DecidesWhenToAcceptAgain)
{
    const PacingCase& c = GetParam();
    AcceptPacing pacing;
    std::string decisions;
    for (const char event : c.events) {
        switch (event) {
        case 'w':
            pacing.waited();
            break;
        case 's':
            decisions += pacing.acceptAgainAfterSuccess() ? 'a' : 'w';
            break;
        case 'e':
            pacing.queueFoundEmpty();
            break;
        default:
            FAIL() << "bad event " << event;
        }
    }
    EXPECT_EQ(decisions, c.decisions);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Pacing,
    ::testing::Values(
        // One client at a time: wait first, and only every sixteenth
        // connection tries the next accept at once, which finds nothing.
        PacingCase{"oneAtATime", repeat(repeat("ws", 15) + "wse", 2),
                   repeat(repeat("w", 15) + "a", 2)},
        // The probe finds a queue: drain it to the end, and keep draining
        // after the next wait while every round finds more than one.
        PacingCase{"queueForms", repeat("ws", 15) + "wsssse" + "wssse",
                   repeat("w", 15) + "aaaa" + "aaa"},
        // Draining, then a round with one connection only: back to waiting.
        PacingCase{"queueDrainsAway", repeat("ws", 15) + "wsse" + "wse" + "ws" + "ws",
                   repeat("w", 15) + "aa" + "a" + "w" + "w"},
        // A queue that never empties keeps the loop accepting.
        PacingCase{"longQueueKeepsDraining", repeat("ws", 15) + "w" + repeat("s", 5000),
                   repeat("w", 15) + repeat("a", 5000)}),
    [](const ::testing::TestParamInfo<PacingCase>& row) { return std::string{row.param.name}; });

// With a greeting parked, the loop looks for it before every few accepts
// that follow no wait; with none parked it never looks, which would cost a
// system call per connection for nothing.
TEST(ParkedLook, LooksOnlyWhileSomethingIsParked)
{
    ParkedLook look;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(look.due(false)) << "accept " << i;
    }
    std::string looks;
    for (int i = 0; i < 3 * ParkedLook::kEvery; ++i) {
        looks += look.due(true) ? 'l' : '.';
    }
    const std::string every = std::string(ParkedLook::kEvery - 1, '.') + "l";
    EXPECT_EQ(looks, every + every + every);
}

TEST(ParkedLook, AWaitCountsAsALook)
{
    ParkedLook look;
    for (int i = 0; i < ParkedLook::kEvery - 1; ++i) {
        EXPECT_FALSE(look.due(true));
    }
    look.waited();
    for (int i = 0; i < ParkedLook::kEvery - 1; ++i) {
        EXPECT_FALSE(look.due(true)) << "accept " << i << " after the wait";
    }
    EXPECT_TRUE(look.due(true));
}

}  // namespace
}  // namespace greetline
