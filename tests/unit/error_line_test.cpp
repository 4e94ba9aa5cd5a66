#include "error_line.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace greetline {
namespace {

// Far past the highest error number of any Linux architecture (MIPS goes
// to 1133): every number the table could describe is looked at.
constexpr int kHighestNumberLookedAt = 4096;

// The table must read like the GNU C library's descriptions, first letter
// lowered, except where the service keeps its own wording. The C library
// numbers the errors as this architecture does, so this also shows that the
// table is keyed by the error and not by its number on one architecture.
TEST(ErrnoText, MatchesTheCLibraryWithFirstLetterLowered)
{
    std::size_t described = 0;
    for (int code = 1; code <= kHighestNumberLookedAt; ++code) {
        const std::string_view text = errnoText(code);
        if (text.empty() || code == EDOTDOT || code == ESTALE) {
            described += text.empty() ? 0U : 1U;
            continue;
        }
        ++described;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this test runs on one thread
        std::string expected = std::strerror(code);
        expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        EXPECT_EQ(text, expected) << "errno " << code;
    }
    EXPECT_EQ(described, describedErrorCount());
    EXPECT_EQ(described, 130U);
}

TEST(ErrnoText, KeepsItsOwnWordingWhereTheLibraryDiffers)
{
    EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");
    EXPECT_EQ(errnoText(ESTALE), "stale NFS file handle");
}

// The errors a user meets most, by name: on MIPS EADDRINUSE is 125, which
// is ECANCELED's number elsewhere.
TEST(ErrnoText, NamesTheErrorWhateverItsNumberHere)
{
    EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
    EXPECT_EQ(errnoText(ECANCELED), "operation canceled");
    EXPECT_EQ(errnoText(ECONNABORTED), "software caused connection abort");
    EXPECT_EQ(errnoText(ENOSYS), "function not implemented");
    EXPECT_EQ(errnoText(EMFILE), "too many open files");
    EXPECT_EQ(errnoText(ENOBUFS), "no buffer space available");
    EXPECT_EQ(errnoText(ERFKILL), "operation not possible due to RF-kill");
}

// Numbers that name no described error: none of the generic numbering's
// gaps, and an error that only some architectures have as a number of its
// own (MIPS's EDEADLOCK, 56, is EDEADLK's alias elsewhere).
TEST(ErrnoText, HasNoTextForNumbersNamingNoneOfItsErrors)
{
    for (const int code : {0, -1, 1000, kHighestNumberLookedAt + 1}) {
        EXPECT_EQ(errnoText(code), "") << "errno " << code;
    }
#if EDEADLK == 35  // the generic numbering, whose 41 and 58 are unused
    EXPECT_EQ(errnoText(41), "");
    EXPECT_EQ(errnoText(58), "");
#endif
#if EDEADLOCK != EDEADLK
    EXPECT_EQ(errnoText(EDEADLOCK), "");
#endif
}

struct LineCase {
    const char* operation;
    SysError error;
    const char* expected;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c)
{
    return out << c.operation << '/' << c.error.call << '/' << c.error.code;
}

class ErrorLineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(ErrorLineFormat, BuildsTheExactLine)
{
    const LineCase& c = GetParam();
    EXPECT_EQ(formatErrorLine(c.operation, c.error).view(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ErrorLineFormat,
    ::testing::Values(
        LineCase{"listen",
                 {"bind", EADDRINUSE},
                 "listen tcp4 127.0.0.1:10038: bind: address already in use\n"},
        LineCase{"accept",
                 {"accept4", EMFILE},
                 "accept tcp4 127.0.0.1:10038: accept4: too many open files\n"},
        LineCase{"listen",
                 {"socket", EACCES},
                 "listen tcp4 127.0.0.1:10038: socket: permission denied\n"},
        LineCase{"listen",
                 {"setnonblock", EBADF},
                 "listen tcp4 127.0.0.1:10038: setnonblock: bad file descriptor\n"},
        LineCase{"listen",
                 {"bind", EADDRNOTAVAIL},
                 "listen tcp4 127.0.0.1:10038: bind: cannot assign requested address\n"},
        LineCase{"accept",
                 {"accept", ENOBUFS},
                 "accept tcp4 127.0.0.1:10038: accept: no buffer space available\n"},
        LineCase{"accept",
                 {"accept4", EDOTDOT},
                 "accept tcp4 127.0.0.1:10038: accept4: RFS specific error\n"},
        LineCase{"accept", {"accept4", 0}, "accept tcp4 127.0.0.1:10038: accept4: errno 0\n"},
        LineCase{"accept", {"accept4", 1000}, "accept tcp4 127.0.0.1:10038: accept4: errno 1000\n"},
        LineCase{"accept", {"accept4", 4096}, "accept tcp4 127.0.0.1:10038: accept4: errno 4096\n"},
        LineCase{"accept",
                 {"accept4", 2147483647},
                 "accept tcp4 127.0.0.1:10038: accept4: errno 2147483647\n"}));

TEST(ErrorLineFormat, EveryDescribedLineFitsWhole)
{
    for (int code = 0; code <= kHighestNumberLookedAt; ++code) {
        const auto line = formatErrorLine("listen", {"setsockopt", code});
        ASSERT_EQ(line.view().back(), '\n') << "errno " << code;
    }
}

}  // namespace
}  // namespace greetline
