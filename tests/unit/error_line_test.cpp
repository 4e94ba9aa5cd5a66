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

// The table must read like the GNU C library's descriptions, first letter
// lowered, except for the numbers where the service keeps its own wording.
TEST(ErrnoText, MatchesTheCLibraryWithFirstLetterLowered)
{
    for (int code = 1; code <= kLastDescribedErrno; ++code) {
        if (code == 41 || code == 58 || code == 73 || code == 116) {
            continue;
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this test runs on one thread
        std::string expected = std::strerror(code);
        expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        EXPECT_EQ(errnoText(code), expected) << "errno " << code;
    }
}

TEST(ErrnoText, KeepsItsOwnWordingWhereTheLibraryDiffers)
{
    EXPECT_EQ(errnoText(73), "RFS specific error");
    EXPECT_EQ(errnoText(116), "stale NFS file handle");
    EXPECT_EQ(errnoText(41), "");
    EXPECT_EQ(errnoText(58), "");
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
                 {"accept4", 73},
                 "accept tcp4 127.0.0.1:10038: accept4: RFS specific error\n"},
        LineCase{"accept", {"accept4", 0}, "accept tcp4 127.0.0.1:10038: accept4: errno 0\n"},
        LineCase{"accept", {"accept4", 41}, "accept tcp4 127.0.0.1:10038: accept4: errno 41\n"},
        LineCase{"accept", {"accept4", 58}, "accept tcp4 127.0.0.1:10038: accept4: errno 58\n"},
        LineCase{"accept", {"accept4", 133}, "accept tcp4 127.0.0.1:10038: accept4: errno 133\n"},
        LineCase{"accept", {"accept4", 4096}, "accept tcp4 127.0.0.1:10038: accept4: errno 4096\n"},
        LineCase{"accept",
                 {"accept4", 2147483647},
                 "accept tcp4 127.0.0.1:10038: accept4: errno 2147483647\n"}));

TEST(ErrorLineFormat, EveryDescribedLineFitsWhole)
{
    for (int code = 0; code <= kLastDescribedErrno + 1; ++code) {
        const auto line = formatErrorLine("listen", {"setsockopt", code});
        ASSERT_EQ(line.view().back(), '\n') << "errno " << code;
    }
}

}  // namespace
}  // namespace greetline
