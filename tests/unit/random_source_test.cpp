#include "random_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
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
// they are exactly the values a single caller would have seen.
TEST(SharedRandom, ConcurrentDrawsShareOneSequence)
{
    constexpr int kThreads = 4;
    constexpr int kDrawsEach = 20000;
    SharedRandom random;
    random.seed(static_cast<std::int64_t>(kSeed));
    std::array<std::uint64_t, kThreads> sums{};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&random, &sums, t] {
            for (int i = 0; i < kDrawsEach; ++i) {
                sums[static_cast<std::size_t>(t)] += random.below(1000);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Xoshiro256 sequential{kSeed};
    std::uint64_t expected = 0;
    for (int i = 0; i < kThreads * kDrawsEach; ++i) {
        expected += sequential.below(1000);
    }
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), std::uint64_t{0}), expected);
}

}  // namespace
}  // namespace greetline
