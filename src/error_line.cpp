#include "error_line.hpp"

#include "error_text.hpp"
#include "listener.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace greetline {

void ErrorLine::append(std::string_view piece) noexcept
{
    const std::size_t room = bytes_.size() - size_;
    const std::size_t count = std::min(room, piece.size());
    std::copy_n(piece.data(), count, bytes_.data() + size_);
    size_ += count;
}

void ErrorLine::appendDecimal(int value) noexcept
{
    std::array<char, 10> digits{};
    std::size_t start = digits.size();
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append({digits.data() + start, digits.size() - start});
}

ErrorLine formatErrorLine(std::string_view operation, SysError error) noexcept
{
    ErrorLine line;
    for (const std::string_view piece :
         {operation, std::string_view{" "}, kNetworkName, std::string_view{" "}, kListenAddressText,
          std::string_view{": "}, error.call, std::string_view{": "}}) {
        line.append(piece);
    }
    if (const std::string_view text = errnoText(error.code); !text.empty()) {
        line.append(text);
    } else {
        line.append("errno ");
        line.appendDecimal(error.code);
    }
    line.append("\n");
    return line;
}

void writeErrorLine(const ErrorLine& line) noexcept
{
    const std::string_view bytes = line.view();
    if (::write(STDOUT_FILENO, bytes.data(), bytes.size()) >= 0 || errno != EPIPE) {
        return;
    }
    // SIGPIPE is ignored while serving, so the write reported EPIPE instead
    // of ending the process. End it now the way an unignored SIGPIPE would;
    // this thread blocks no signal (installSignalHandlers).
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
    static_cast<void>(::raise(SIGPIPE));
    // Only the init of a PID namespace gets here: the kernel drops the
    // default action for it. End with what a shell reports for SIGPIPE.
    ::_exit(128 + SIGPIPE);
}

}  // namespace greetline
