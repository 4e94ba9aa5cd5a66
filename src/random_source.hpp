#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace greetline {

// xoshiro256**: small, fast, and the same sequence for the same seed on
// every platform and standard library, which the tests rely on.
class Xoshiro256 {
public:
    explicit Xoshiro256(std::uint64_t seed) noexcept;
    std::uint64_t next() noexcept;
    // Uniform over [0, bound), bound > 0, without modulo bias.
    std::uint64_t below(std::uint64_t bound) noexcept;

private:
    std::array<std::uint64_t, 4> state_{};
};

// The one generator shared by every connection; each draw holds its lock.
class SharedRandom {
public:
    void seed(std::int64_t seconds) noexcept;
    std::uint64_t below(std::uint64_t bound) noexcept;

private:
    std::mutex mutex_;
    Xoshiro256 generator_{0};
};

SharedRandom& sharedRandom() noexcept;

// Whole seconds since the Unix epoch, from the wall clock.
std::int64_t wallClockSeconds() noexcept;

}  // namespace greetline
