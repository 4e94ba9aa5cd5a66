#pragma once

#include <string_view>

namespace greetline {

// The service's own description of a Linux errno value, independent of the
// C library it runs on: lower-case first letter, no trailing period.
// Returns an empty view for numbers the table has no text for.
std::string_view errnoText(int code) noexcept;

// Highest errno value the table describes.
inline constexpr int kLastDescribedErrno = 132;

}  // namespace greetline
