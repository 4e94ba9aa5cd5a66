// The digits that connections served one after another receive are fixed by
// the start second alone.
#include "elf_facts.hpp"
#include "emulation.hpp"
#include "greeting_check.hpp"
#include "private_network_test.hpp"
#include "random_source.hpp"
#include "skip.hpp"
#include "spawned_process.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace greetline::systest {
namespace {

constexpr int kConnections = 64;
constexpr int kAttempts = 10;

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The digit of each of count sequential clients, as "1"/"2" text, or an
// empty string with the failure in why.
std::string observeDigits(std::string& why, int count = kConnections)
{
    std::string digits;
    for (int i = 0; i < count; ++i) {
        const ClientResult result = runClient();
        if (result.ending != ClientResult::Ending::endOfStream || !isGreetingLine(result.bytes)) {
            // Appended, not "..." + std::string, which GCC 12 on 32-bit Arm
            // takes for an overlapping copy (-Wrestrict).
            why = std::string{"connection "}
                      .append(std::to_string(i))
                      .append(": ")
                      .append(describe(result));
            return {};
        }
        digits.push_back(result.bytes[8]);
    }
    return digits;
}

std::string predictDigits(std::int64_t seedSeconds)
{
    SharedRandom generator;
    generator.seed(seedSeconds);
    std::string digits;
    for (int i = 0; i < kConnections; ++i) {
        digits.push_back(static_cast<char>('1' + generator.next() % 2));
    }
    return digits;
}

class DigitSequence : public PrivateNetworkTest {};

// The seed is the wall-clock second of start-up, between the moment before
// the spawn and the first answer; one of those seconds must predict every digit.
TEST_F(DigitSequence, FollowsGeneratorSeededWithStartSecond)
{
    const std::int64_t before = nowSeconds();
    SpawnedProcess service;
    ASSERT_TRUE(startListening(service));
    std::string why;
    const std::string observed = observeDigits(why);
    ASSERT_FALSE(observed.empty()) << why;
    const std::int64_t after = nowSeconds();

    int matches = 0;
    std::string tried;
    for (std::int64_t second = before; second <= after; ++second) {
        const std::string predicted = predictDigits(second);
        matches += predicted == observed ? 1 : 0;
        tried += "\n  seed " + std::to_string(second) + ": " + predicted;
    }
    EXPECT_EQ(matches, 1) << "observed " << observed << tried;
}

// Two services started in the same second, each in its own namespace, give
// the same sequence, whatever generator is inside.
TEST_F(DigitSequence, IsTheSameForTwoRunsStartedInTheSameSecond)
{
    const NetworkNamespace first = NetworkNamespace::current();
    ASSERT_TRUE(first.valid());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ASSERT_EQ(first.enter(), "");
        // Start early in a second so both start-ups fit inside it.
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 20ms);

        const std::int64_t before = nowSeconds();
        SpawnedProcess a;
        ASSERT_TRUE(startListening(a));
        ASSERT_EQ(enterPrivateNetwork(), "");
        SpawnedProcess b;
        ASSERT_TRUE(startListening(b));
        const NetworkNamespace second = NetworkNamespace::current();
        ASSERT_TRUE(second.valid());
        // A first answer follows its service's seeding: once each has
        // answered, both were seeded within [before, seeded]. The rest of
        // their digits, which take long on a slow machine (an emulated
        // one), are read after that and have no part in the window.
        std::string why;
        std::string fromB = observeDigits(why, 1);
        ASSERT_FALSE(fromB.empty()) << why;
        ASSERT_EQ(first.enter(), "");
        std::string fromA = observeDigits(why, 1);
        ASSERT_FALSE(fromA.empty()) << why;
        const std::int64_t seeded = nowSeconds();
        const std::string restOfA = observeDigits(why, kConnections - 1);
        ASSERT_FALSE(restOfA.empty()) << why;
        ASSERT_EQ(second.enter(), "");
        const std::string restOfB = observeDigits(why, kConnections - 1);
        ASSERT_FALSE(restOfB.empty()) << why;
        ASSERT_EQ(first.enter(), "");
        fromA += restOfA;
        fromB += restOfB;
        if (seeded != before) {
            // Only a second boundary in between spoils the comparison, so
            // try again.
            continue;
        }
        EXPECT_EQ(fromA, fromB);
        return;
    }
    cannotRunHere("could not start two services within one second in " + std::to_string(kAttempts)
                  + " attempts (a machine this slow cannot run it)");
}

// This machine's libfaketime built for the service's architecture (an i386
// service runs natively on an amd64 kernel); empty if there is none.
std::string fakeTimeLibraryFor(const ElfFacts& service)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/usr/lib", error}) {
        std::string library = entry.path() / "faketime" / "libfaketime.so.1";
        const ElfFacts facts = elfFactsOf(library);
        if (facts.readable && facts.sameMachineAs(service)) {
            return library;
        }
    }
    return {};
}

// A service started with the clock past 2038-01-19 03:14:07 UTC, the last
// second a 32-bit time_t holds, seeds with that very second. A build with a
// 32-bit time_t cannot read that clock (the call fails and the seed is
// whatever it was left as), so every start would give the same digits.
TEST_F(DigitSequence, FollowsTheStartSecondPast2038)
{
    if (kSanitizerBuild) {
        return skipInThisBuild(
            "a sanitizer's runtime must load first, before a preloaded "
            "libfaketime");
    }
    if (serviceRunsEmulated()) {
        return skipUnderEmulation(
            "a library preloaded into qemu-user does not set the clock of "
            "the program it runs");
    }
    const ElfFacts binary = elfFactsOf(serviceBinary());
    if (!binary.dynamic) {
        return skipForStaticService("a preloaded libfaketime cannot set its clock");
    }
    const std::string library = fakeTimeLibraryFor(binary);
    if (library.empty()) {
        return cannotRunHere("no libfaketime for the service's architecture (Debian: libfaketime)");
    }
    constexpr std::int64_t kFakeStart = 2208988800;  // 2040-01-01T00:00:00Z
    // How far the faked clock may have run on from its start by the last
    // answer: strace-free, 64 sequential clients take milliseconds; this is
    // for a loaded machine.
    constexpr std::int64_t kLongestRun = 60;
    SpawnOptions options;
    options.argv = {"/usr/bin/env", "TZ=UTC", "LD_PRELOAD=" + library,
                    "FAKETIME=@2040-01-01 00:00:00", serviceBinary()};
    SpawnedProcess service{options};
    ASSERT_TRUE(startListening(service));
    std::string why;
    const std::string observed = observeDigits(why);
    ASSERT_FALSE(observed.empty()) << why;

    std::vector<std::int64_t> matching;
    for (std::int64_t second = kFakeStart; second <= kFakeStart + kLongestRun; ++second) {
        if (predictDigits(second) == observed) {
            matching.push_back(second);
        }
    }
    EXPECT_EQ(matching.size(), 1U)
        << "observed " << observed << ", seeded with none of the seconds " << kFakeStart << " to "
        << kFakeStart + kLongestRun;
}

}  // namespace
}  // namespace greetline::systest
