#include "emulation.hpp"

#include "elf_facts.hpp"
#include "spawned_process.hpp"

#include <array>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace greetline::systest {

namespace {

std::string resolved(const std::string& path)
{
    std::array<char, PATH_MAX> target{};
    return ::realpath(path.c_str(), target.data()) != nullptr ? std::string{target.data()} : path;
}

std::string procLink(pid_t pid, const char* entry)
{
    std::array<char, PATH_MAX> target{};
    const std::string link = "/proc/" + std::to_string(pid) + "/" + entry;
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string{target.data(), static_cast<std::size_t>(length)}
                      : std::string{};
}

// The second argument of the process's command line: the path of the
// program that binfmt_misc hands to its interpreter.
std::string firstArgument(pid_t pid)
{
    std::ifstream file{"/proc/" + std::to_string(pid) + "/cmdline"};
    std::string argument;
    for (int index = 0; index < 2; ++index) {
        if (!std::getline(file, argument, '\0')) {
            return {};
        }
    }
    return argument;
}

}  // namespace

bool serviceRunsEmulated()
{
    static const bool emulated = [] {
        // A service that is no readable ELF file is not emulated: starting
        // it fails in the row itself, which is the better report.
        const ElfFacts service = elfFactsOf(serviceBinary());
        const ElfFacts tests = elfFactsOf("/proc/self/exe");
        return service.readable && tests.readable && !service.sameMachineAs(tests);
    }();
    return emulated;
}

bool runsServiceUnderTest(pid_t pid)
{
    static const std::string binary = resolved(serviceBinary());
    if (procLink(pid, "exe") == binary) {
        return true;
    }
    if (!serviceRunsEmulated()) {
        return false;
    }
    const std::string program = firstArgument(pid);
    return !program.empty() && resolved(program) == binary;
}

bool emulatorMisdelivers(int number)
{
    constexpr int kEmulatorsOwnFirst = 34;
    constexpr int kEmulatorsOwnLast = 35;
    return serviceRunsEmulated()
           && (number == SIGABRT || number == SIGSEGV || number == SIGBUS
               || (number >= kEmulatorsOwnFirst && number <= kEmulatorsOwnLast));
}

bool emulatorMisdeliversUnderLoad(int number)
{
    return emulatorMisdelivers(number) || (serviceRunsEmulated() && number >= SIGRTMIN);
}

void skipUnderEmulation(const std::string& reason)
{
    GTEST_SKIP() << "not with the service under qemu-user: " << reason;
}

}  // namespace greetline::systest
