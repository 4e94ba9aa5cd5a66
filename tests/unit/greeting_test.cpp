/*
 * Fixes the greeting line for digits 1 and 2 byte for byte, including its length and final
 * newline.
 */
#include "greeting.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace greetline {
namespace {

// The length comes from the line itself, so a surplus byte fails the comparison.
std::string_view asText(const GreetingLine& line)
{
    return {line.data(), line.size()};
}

TEST(GreetingLine, IsElevenExactBytes)
{
    EXPECT_EQ(asText(greetingLine(1)), std::string_view("200 smtp1:\n", 11));
    EXPECT_EQ(asText(greetingLine(2)), std::string_view("200 smtp2:\n", 11));
    const GreetingLine line = greetingLine(2);
    // Offset 8 holds the digit, 0x32 for 2.
    const unsigned char expected[] = {0x32, 0x30, 0x30, 0x20, 0x73, 0x6D,
                                      0x74, 0x70, 0x32, 0x3A, 0x0A};
    for (std::size_t i = 0; i < line.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(line[i]), expected[i]) << "offset " << i;
    }
}

}  // namespace
}  // namespace greetline
