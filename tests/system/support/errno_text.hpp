#pragma once

#include <array>
#include <cstring>
#include <string>

namespace greetline::systest {

// The C library's text for an error number. strerror_r, unlike strerror,
// shares no buffer between the harness's threads.
inline std::string errnoText(int number)
{
    std::array<char, 128> buffer{};
    return ::strerror_r(number, buffer.data(), buffer.size());  // the GNU form returns the text
}

}  // namespace greetline::systest
