#pragma once

#include <string_view>

namespace greetline {

inline constexpr int kFallbackBacklog = 128;
inline constexpr int kMaxBacklog = 65535;
inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// Reads the backlog from the somaxconn file a piece at a time, so a first
// line of any length is read the same as a short one.
class BacklogScanner {
public:
    // Takes the next bytes of the file; true once the result is known and
    // the rest of the file does not matter.
    bool feed(std::string_view bytes) noexcept;

    // The backlog for everything fed so far, at the end of the file.
    [[nodiscard]] int result() const noexcept;

private:
    enum class State { beforeField, inDigits, decided };

    State state_ = State::beforeField;
    long value_ = 0;
    int decided_ = kFallbackBacklog;
};

// The listen backlog for the given contents of the somaxconn file: the first
// field of its first line as leading decimal digits, cut to kMaxBacklog;
// kFallbackBacklog where that yields nothing usable. Always 1..kMaxBacklog.
int parseBacklog(std::string_view contents) noexcept;

// parseBacklog of the file at path; kFallbackBacklog when it cannot be read.
int readBacklog(const char* path = kSomaxconnPath) noexcept;

}  // namespace greetline
