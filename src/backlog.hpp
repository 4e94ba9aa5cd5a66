#pragma once

namespace greetline {

inline constexpr int kFallbackBacklog = 128;
inline constexpr int kMaxBacklog = 65535;
inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The listen backlog from the somaxconn file at path: the first field of
// its first line as leading decimal digits, cut to kMaxBacklog;
// kFallbackBacklog where that yields nothing usable or the file cannot be
// read. Always 1..kMaxBacklog. The file is read only as far as that field.
int readBacklog(const char* path = kSomaxconnPath) noexcept;

}  // namespace greetline
