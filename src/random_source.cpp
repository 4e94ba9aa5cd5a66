#include "random_source.hpp"

#include <ctime>

static_assert(sizeof(time_t) >= 8, "a 32-bit time_t cannot tell the seconds past 2038-01-19");

namespace greetline {

namespace {

constexpr std::uint64_t rotateLeft(std::uint64_t value, int shift) noexcept
{
    return (value << shift) | (value >> (64 - shift));
}

// Locking a default mutex that this object owns cannot fail, so the results
// of lock and unlock carry no information.
class Lock {
public:
    explicit Lock(pthread_mutex_t& mutex) noexcept : mutex_(mutex)
    {
        static_cast<void>(::pthread_mutex_lock(&mutex_));
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { static_cast<void>(::pthread_mutex_unlock(&mutex_)); }

private:
    pthread_mutex_t& mutex_;
};

// Constant-initialised: it exists before main and needs no destructor.
constinit SharedRandom processRandom;

}  // namespace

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

void SharedRandom::seed(std::int64_t seconds) noexcept
{
    const Lock lock{mutex_};
    generator_ = Xoshiro256{static_cast<std::uint64_t>(seconds)};
}

std::uint64_t SharedRandom::next() noexcept
{
    const Lock lock{mutex_};
    return generator_.next();
}

SharedRandom& sharedRandom() noexcept
{
    return processRandom;
}

std::int64_t wallClockSeconds() noexcept
{
    timespec now{};
    static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));
    return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace greetline
