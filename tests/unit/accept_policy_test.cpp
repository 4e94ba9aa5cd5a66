/*
 * Pins the decisions taken on errno values after a failed accept or socket call. Each accept row
 * feeds one error code to both classifyAcceptError and acceptNeedsFallback, so the outcome and the
 * need for a fallback are checked together. The socket test asks its own predicate about a fixed
 * list of codes.
 */
#include "accept_policy.hpp"
#include "listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace greetline {
namespace {

struct AcceptCase {
    int code;
    AcceptOutcome outcome;
    bool fallback;
};

// GoogleTest finds this operator by argument lookup and prints a failing row with it, instead of
// dumping the struct's bytes.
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

// The last four rows share the outcome stop with EMFILE and differ only in the fallback flag, so
// the outcome alone cannot tell them apart. EPERM and EACCES fall on opposite sides.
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
    // EACCES is refused here although it calls for a fallback after accept, so the two predicates
    // cannot share one list of codes.
    for (const int code : {EACCES, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAFNOSUPPORT, EPERM}) {
        EXPECT_FALSE(socketNeedsFallback(code)) << "errno " << code;
    }
}

}  // namespace
}  // namespace greetline
