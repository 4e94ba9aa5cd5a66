#pragma once

#include <string_view>

namespace greetline {

inline constexpr int kFallbackBacklog = 128;
inline constexpr int kMaxBacklog = 65535;
inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The listen backlog for the given contents of the somaxconn file: the first
// field of its first line as leading decimal digits, cut to kMaxBacklog;
// kFallbackBacklog where that yields nothing usable. Always 1..kMaxBacklog.
int parseBacklog(std::string_view contents) noexcept;

// parseBacklog of the file at path; kFallbackBacklog when it cannot be read.
int readBacklog(const char* path = kSomaxconnPath) noexcept;

}  // namespace greetline
