#include "deadline.hpp"

#include <algorithm>

namespace greetline::systest {

int Deadline::pollMillis() const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace greetline::systest
