// Fuzzes the somaxconn reader against a second, deliberately plain reading
// of the same rule, with the file's reads ending wherever the input says.
#include "backlog.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kFallback = 128;
constexpr std::uint64_t kTooLarge = 16777215;
constexpr std::uint64_t kCap = 65535;

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The rule written out step by step, sharing no code with the service: the
// first line, its first field, the field's leading digits, then the limits.
int referenceBacklog(std::string_view contents)
{
    if (contents.empty()) {
        return kFallback;
    }
    const std::size_t newline = contents.find('\n');
    const std::string_view line =
        newline == std::string_view::npos ? contents : contents.substr(0, newline);

    std::string field;
    bool inField = false;
    for (const char c : line) {
        if (isSeparator(c)) {
            if (inField) {
                break;
            }
            continue;
        }
        inField = true;
        field += c;
    }
    if (field.empty() || field[0] < '0' || field[0] > '9') {
        return kFallback;
    }

    // Saturate instead of overflowing: anything past the limit is rejected anyway.
    std::uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kTooLarge) {
            value = kTooLarge;
        }
    }
    if (value == 0 || value >= kTooLarge) {
        return kFallback;
    }
    return static_cast<int>(value < kCap ? value : kCap);
}

[[noreturn]] void fail(const char* what, std::string_view input, int got, int expected)
{
    static_cast<void>(std::fprintf(stderr, "%s: got %d, expected %d for %zu bytes of input\n", what,
                                   got, expected, input.size()));
    std::abort();
}

// readBacklog sees only the file, so give it one that lives in memory.
int readThroughFile(std::string_view contents)
{
    static const int fd = ::memfd_create("somaxconn", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0
        || ::pwrite(fd, contents.data(), contents.size(), 0)
               != static_cast<ssize_t>(contents.size())) {
        std::perror("memfd");
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return greetline::readBacklog(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes as text
    const std::string_view input{reinterpret_cast<const char*>(data), size};
    const int expected = referenceBacklog(input);

    const int read = readThroughFile(input);
    if (read < 1 || read > greetline::kMaxBacklog) {
        fail("readBacklog out of range", input, read, expected);
    }
    if (read != expected) {
        fail("readBacklog", input, read, expected);
    }

    // The file arrives in pieces: blanks before it, which change nothing
    // else, move every place where a read ends.
    const std::size_t blanks = size == 0 ? 1 : data[0] % 512 + 1;
    const int moved = readThroughFile(std::string(blanks, ' ') + std::string{input});
    if (moved != expected) {
        fail("readBacklog after blanks", input, moved, expected);
    }
    return 0;
}
