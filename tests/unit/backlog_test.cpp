/*
 * Checks how readBacklog turns a file's first line into a backlog, with a cap of 65535 and a
 * default of 128. One table of contents runs through an in-memory file, first as it stands and
 * then shifted by leading blanks so that reads end at different places. A second fixture uses a
 * real temporary file for replaced contents, failures to open or read, and long input.
 */
#include "backlog.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace greetline {
namespace {

struct BacklogCase {
    std::string_view contents;
    int expected;
};

// Escapes the control characters that the table uses, so a failing row prints on one line and an
// embedded NUL stays visible.
std::ostream& operator<<(std::ostream& out, const BacklogCase& c)
{
    out << '"';
    for (const char ch : c.contents) {
        if (ch == '\n') {
            out << "\\n";
        } else if (ch == '\t') {
            out << "\\t";
        } else if (ch == '\r') {
            out << "\\r";
        } else if (ch == '\0') {
            out << "\\0";
        } else {
            out << ch;
        }
    }
    return out << "\" -> " << c.expected;
}

// The contents as a file that lives in memory, for readBacklog to open.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("somaxconn", MFD_CLOEXEC)) {}
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    int backlogOf(std::string_view contents) const
    {
        // Emptying the file first matters because one object serves many calls: after "100000",
        // writing "4096" alone would leave "409600". pwrite at offset 0 leaves the descriptor's
        // own position alone.
        if (::ftruncate(fd_, 0) != 0
            || ::pwrite(fd_, contents.data(), contents.size(), 0)
                   != static_cast<ssize_t>(contents.size())) {
            ADD_FAILURE() << "memfd: errno " << errno;
            return -1;
        }
        // Opening the /proc/self/fd entry gives readBacklog a separate open file whose position
        // starts at zero, so fd_ needs no rewinding between calls.
        return readBacklog(("/proc/self/fd/" + std::to_string(fd_)).c_str());
    }

private:
    int fd_;
};

class ParseBacklog : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(ParseBacklog, ReadsTheFirstFieldOfTheFirstLine)
{
    const BacklogCase& c = GetParam();
    EXPECT_EQ(MemoryFile{}.backlogOf(c.contents), c.expected);
}

// The file is read in pieces. Blanks before the contents change nothing but
// where each piece ends, so every count of them must give the same answer,
// a piece ending anywhere in the field or around it.
TEST_P(ParseBacklog, GivesTheSameResultWhereverAReadEnds)
{
    const BacklogCase& c = GetParam();
    const MemoryFile file;
    // Going up to 600 carries the contents across the 512-byte mark, where a later test expects a
    // read to end. Building the string from the view keeps bytes after an embedded NUL.
    for (std::size_t blanks = 1; blanks <= 600; ++blanks) {
        EXPECT_EQ(file.backlogOf(std::string(blanks, ' ') + std::string{c.contents}), c.expected)
            << "after " << blanks << " blanks";
    }
}

using namespace std::string_view_literals;

// Values above 65535 are capped up to 16777214, while 16777215 and larger give the default, as do
// zero, a sign or a missing number. The sv suffix keeps the bytes after a NUL, which a plain
// literal would lose. The last literal is split because "\04096" would be read as the octal escape
// \040, a blank, followed by 96.
INSTANTIATE_TEST_SUITE_P(
    Contents, ParseBacklog,
    ::testing::Values(BacklogCase{"4096\n", 4096}, BacklogCase{"4096", 4096}, BacklogCase{"1\n", 1},
                      BacklogCase{"65535\n", 65535}, BacklogCase{"65536\n", 65535},
                      BacklogCase{"100000\n", 65535}, BacklogCase{"16777214\n", 65535},
                      BacklogCase{"16777215\n", 128}, BacklogCase{"99999999999999999999999\n", 128},
                      BacklogCase{"0\n", 128}, BacklogCase{"000\n", 128}, BacklogCase{"0042\n", 42},
                      BacklogCase{"  \t\r 512\n", 512}, BacklogCase{"512 1024\n", 512},
                      BacklogCase{"512\t7\n", 512}, BacklogCase{"300abc\n", 300},
                      BacklogCase{"abc\n", 128}, BacklogCase{"-5\n", 128}, BacklogCase{"+5\n", 128},
                      BacklogCase{"x4096\n", 128}, BacklogCase{"", 128}, BacklogCase{"\n", 128},
                      BacklogCase{"\n4096\n", 128}, BacklogCase{"   \n4096\n", 128},
                      BacklogCase{"\r\n", 128}, BacklogCase{"4096\0garbage"sv, 4096},
                      BacklogCase{"\0"
                                  "4096"sv,
                                  128}));

class ReadBacklog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp replaces the X characters in place, so the string must be writable, and it holds
        // the real path only after the call.
        std::string pattern = ::testing::TempDir() + "somaxconn-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = pattern;
    }
    void TearDown() override { static_cast<void>(std::remove(path_.c_str())); }

    void write(std::string_view contents) const
    {
        // Mode "wb" truncates, so each call replaces the earlier contents. Closing before the
        // return pushes buffered bytes out, so readBacklog sees them, and a failed flush shows up
        // in fclose's result.
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(std::fwrite(contents.data(), 1, contents.size(), file), contents.size());
        EXPECT_EQ(std::fclose(file), 0);
    }

    std::string path_;
};

TEST_F(ReadBacklog, UsesTheFileContents)
{
    write("4096\n");
    EXPECT_EQ(readBacklog(path_.c_str()), 4096);
    write("100000\n");
    EXPECT_EQ(readBacklog(path_.c_str()), 65535);
    write("");
    EXPECT_EQ(readBacklog(path_.c_str()), 128);
}

TEST_F(ReadBacklog, FallsBackWhenTheFileCannotBeRead)
{
    EXPECT_EQ(readBacklog((path_ + ".missing").c_str()), 128);
    EXPECT_EQ(readBacklog("/"), 128);  // opens, but read fails with EISDIR
}

TEST_F(ReadBacklog, ReadsAFirstLineLongerThanOneRead)
{
    // With 511 blanks, a 512-byte read ends just after the 1 of 1024. The thousand zeros show that
    // the value decides, not the digit count, and the tabs show that a long blank line does not
    // lead on to the next one.
    const struct {
        std::string contents;
        int expected;
    } cases[] = {
        {std::string(600, ' ') + "4096\n", 4096},
        {std::string(511, ' ') + "1024\n", 1024},  // the number spans two reads
        {std::string(1000, '0') + "4096\n", 4096},
        {std::string(2000, '\t') + "\n4096\n", 128},
        {std::string(3000, ' '), 128},
    };
    for (const auto& c : cases) {
        write(c.contents);
        EXPECT_EQ(readBacklog(path_.c_str()), c.expected) << c.contents.size() << " bytes";
    }
}

TEST_F(ReadBacklog, LooksOnlyAtTheFirstLineOfALongFile)
{
    // Were the nines taken into the number it would overflow and give 128, so 2048 shows that
    // parsing stopped at the newline.
    write(std::string{"2048\n"} + std::string(100000, '9'));
    EXPECT_EQ(readBacklog(path_.c_str()), 2048);
}

}  // namespace
}  // namespace greetline
