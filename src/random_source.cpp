#include "random_source.hpp"

#include <ctime>

namespace greetline {

namespace {

constexpr std::uint64_t rotateLeft(std::uint64_t value, int shift) noexcept
{
    return (value << shift) | (value >> (64 - shift));
}

// Spreads a small seed such as a time stamp over the whole state.
constexpr std::uint64_t splitMix64(std::uint64_t& x) noexcept
{
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

}  // namespace

Xoshiro256::Xoshiro256(std::uint64_t seed) noexcept
{
    for (auto& word : state_) {
        word = splitMix64(seed);
    }
}

std::uint64_t Xoshiro256::next() noexcept
{
    const std::uint64_t result = rotateLeft(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17U;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotateLeft(state_[3], 45);
    return result;
}

std::uint64_t Xoshiro256::below(std::uint64_t bound) noexcept
{
    // Reject the top partial copy of [0, bound) so every value is equally likely.
    const std::uint64_t limit = -bound % bound;
    for (;;) {
        const std::uint64_t value = next();
        if (value >= limit) {
            return value % bound;
        }
    }
}

void SharedRandom::seed(std::int64_t seconds) noexcept
{
    const std::lock_guard lock{mutex_};
    generator_ = Xoshiro256{static_cast<std::uint64_t>(seconds)};
}

std::uint64_t SharedRandom::below(std::uint64_t bound) noexcept
{
    const std::lock_guard lock{mutex_};
    return generator_.below(bound);
}

SharedRandom& sharedRandom() noexcept
{
    static SharedRandom instance;
    return instance;
}

std::int64_t wallClockSeconds() noexcept
{
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));
    return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace greetline
