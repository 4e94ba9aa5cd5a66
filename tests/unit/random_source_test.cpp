#include "random_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace greetline {
namespace {

constexpr std::uint64_t kSeed = 1765828800;  // 2025-12-15T20:00:00Z

// Known answers from an independent implementation of splitmix64 seeding and
// xoshiro256**; a change here changes every deployed digit sequence.
TEST(Xoshiro256, ProducesTheKnownSequenceForASeed)
{
    Xoshiro256 generator{kSeed};
    EXPECT_EQ(generator.next(), 0xb5673be4c6bb3687ULL);
    EXPECT_EQ(generator.next(), 0x61ed518dd973eef3ULL);
    EXPECT_EQ(generator.next(), 0xe30fc5c93eac317eULL);
}

TEST(SharedRandom, DigitSequenceIsFixedByTheSeed)
{
    SharedRandom random;
    random.seed(static_cast<std::int64_t>(kSeed));
    std::string digits;
    for (int i = 0; i < 32; ++i) {
        digits += static_cast<char>('1' + random.next() % 2);
    }
    EXPECT_EQ(digits, "22121122211112122221211111121222");

    random.seed(static_cast<std::int64_t>(kSeed) + 1);
    std::string next;
    for (int i = 0; i < 32; ++i) {
        next += static_cast<char>('1' + random.next() % 2);
    }
    EXPECT_NE(next, digits);
}

// The digit is the low bit of a draw, plus one: over many draws each comes
// about half the time.
TEST(Xoshiro256, LowBitIsRoughlyUniform)
{
    Xoshiro256 generator{kSeed};
    constexpr int kDraws = 200000;
    std::array<int, 2> counts{};
    for (int i = 0; i < kDraws; ++i) {
        ++counts[static_cast<std::size_t>(generator.next() % 2)];
    }
    // Five standard deviations of a fair coin over kDraws.
    EXPECT_NEAR(counts[0], kDraws / 2.0, 5 * 224);
}

// Under the lock concurrent draws take turns on one sequence, so together
// they are exactly the values a single caller would have seen: the same
// count of every value. Without the lock two callers that overlap read the
// same state and draw the same value twice, which changes the counts. Each
// thread draws until every thread has drawn a good many, so they overlap
// however the scheduler of a busy machine starts them.
TEST(SharedRandom, ConcurrentDrawsShareOneSequence)
{
    constexpr std::size_t kThreads = 4;
    constexpr std::uint64_t kDrawsEveryThreadMakes = 200000;
    constexpr std::uint64_t kValues = 1000;
    using Counts = std::array<std::uint32_t, kValues>;
    SharedRandom random;
    random.seed(static_cast<std::int64_t>(kSeed));
    std::vector<Counts> counts(kThreads, Counts{});
    std::array<std::atomic<std::uint64_t>, kThreads> made{};
    const auto everyThreadHasDrawnEnough = [&made] {
        return std::all_of(made.begin(), made.end(), [](const auto& count) {
            return count.load() >= kDrawsEveryThreadMakes;
        });
    };
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint64_t mine = 0;
            do {
                for (int i = 0; i < 1024; ++i, ++mine) {
                    ++counts[t][static_cast<std::size_t>(random.next() % kValues)];
                }
                made[t].store(mine);
            } while (!everyThreadHasDrawnEnough());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Counts drawn{};
    std::uint64_t total = 0;
    for (std::size_t t = 0; t < kThreads; ++t) {
        total += made[t].load();
        for (std::size_t value = 0; value < kValues; ++value) {
            drawn[value] += counts[t][value];
        }
    }
    Xoshiro256 sequential{kSeed};
    Counts expected{};
    for (std::uint64_t i = 0; i < total; ++i) {
        ++expected[static_cast<std::size_t>(sequential.next() % kValues)];
    }
    EXPECT_EQ(drawn, expected);
}

}  // namespace
}  // namespace greetline
