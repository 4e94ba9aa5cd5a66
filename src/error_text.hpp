#pragma once

#include <cstddef>
#include <string_view>

namespace greetline {

// The service's own description of a Linux error, independent of the C
// library it runs on and of the architecture's numbering: lower-case first
// letter, no trailing period. Returns an empty view for a number that names
// none of the errors it describes.
std::string_view errnoText(int code) noexcept;

// How many errors errnoText describes.
std::size_t describedErrorCount() noexcept;

}  // namespace greetline
