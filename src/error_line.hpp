#pragma once

#include "sys_error.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace greetline {

// One complete error line, built on the stack so reporting needs no memory.
class ErrorLine {
public:
    [[nodiscard]] std::string_view view() const noexcept { return {bytes_.data(), size_}; }
    void append(std::string_view piece) noexcept;
    void appendDecimal(int value) noexcept;  // value >= 0, as errno values are

private:
    std::array<char, 192> bytes_{};
    std::size_t size_ = 0;
};

// "<operation> tcp4 127.0.0.1:10038: <call>: <text>\n".
ErrorLine formatErrorLine(std::string_view operation, SysError error) noexcept;

// One unbuffered write to standard output. Its result is dropped, except that
// a reader gone away ends the process by SIGPIPE, as a shell pipeline expects,
// even where SIGPIPE is ignored.
void writeErrorLine(const ErrorLine& line) noexcept;

}  // namespace greetline
