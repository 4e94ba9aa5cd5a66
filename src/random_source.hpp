#pragma once

#include <array>
#include <cstdint>
#include <pthread.h>

namespace greetline {

// xoshiro256**: small, fast, and the same sequence for the same seed on
// every platform and standard library, which the tests rely on.
class Xoshiro256 {
public:
    explicit constexpr Xoshiro256(std::uint64_t seed) noexcept
    {
        for (auto& word : state_) {
            word = splitMix64(seed);
        }
    }
    std::uint64_t next() noexcept;

private:
    // Spreads a small seed such as a time stamp over the whole state.
    static constexpr std::uint64_t splitMix64(std::uint64_t& x) noexcept
    {
        x += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31U);
    }

    std::array<std::uint64_t, 4> state_{};
};

// The one generator shared by every connection; each draw holds its lock.
// A plain pthread mutex: it cannot throw, and it needs no C++ runtime, so
// the process maps no more than the C library.
class SharedRandom {
public:
    constexpr SharedRandom() noexcept = default;
    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

    void seed(std::int64_t seconds) noexcept;
    // The generator's next value, every bit of it uniform.
    std::uint64_t next() noexcept;

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    Xoshiro256 generator_{0};
};

SharedRandom& sharedRandom() noexcept;

// Whole seconds since the Unix epoch, from the wall clock.
std::int64_t wallClockSeconds() noexcept;

}  // namespace greetline
