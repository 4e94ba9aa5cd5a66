#include "random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <latch>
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
        digits += static_cast<char>('1' + random.below(2));
    }
    EXPECT_EQ(digits, "22121122211112122221211111121222");

    random.seed(static_cast<std::int64_t>(kSeed) + 1);
    std::string next;
    for (int i = 0; i < 32; ++i) {
        next += static_cast<char>('1' + random.below(2));
    }
    EXPECT_NE(next, digits);
}

TEST(Xoshiro256, BelowStaysInRangeAndIsRoughlyUniform)
{
    Xoshiro256 generator{kSeed};
    constexpr int kDraws = 200000;
    std::array<int, 2> counts{};
    for (int i = 0; i < kDraws; ++i) {
        const std::uint64_t value = generator.below(2);
        ASSERT_LT(value, 2U);
        ++counts[value];
    }
    // Five standard deviations of a fair coin over kDraws.
    EXPECT_NEAR(counts[0], kDraws / 2.0, 5 * 224);
    for (const std::uint64_t bound : {1ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1}) {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_LT(generator.below(bound), bound);
        }
    }
}

// Under the lock concurrent draws take turns on one sequence, so together
// they are exactly the values a single caller would have seen: the same
// count of every value. Without the lock two callers that overlap read the
// same state and draw the same value twice, which changes the counts. The
// threads start together and draw long enough to overlap for certain, even
// on a busy machine with two cores.
TEST(SharedRandom, ConcurrentDrawsShareOneSequence)
{
    constexpr int kThreads = 4;
    constexpr int kDrawsEach = 500000;
    constexpr std::uint64_t kValues = 1000;
    using Counts = std::array<std::uint32_t, kValues>;
    SharedRandom random;
    random.seed(static_cast<std::int64_t>(kSeed));
    std::vector<Counts> counts(kThreads, Counts{});
    std::latch start{kThreads};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&random, &start, &mine = counts[t]] {
            start.arrive_and_wait();
            for (int i = 0; i < kDrawsEach; ++i) {
                ++mine[random.below(kValues)];
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Counts drawn{};
    for (const Counts& mine : counts) {
        for (std::size_t value = 0; value < kValues; ++value) {
            drawn[value] += mine[value];
        }
    }
    Xoshiro256 sequential{kSeed};
    Counts expected{};
    for (int i = 0; i < kThreads * kDrawsEach; ++i) {
        ++expected[sequential.below(kValues)];
    }
    EXPECT_EQ(drawn, expected);
}

}  // namespace
}  // namespace greetline
