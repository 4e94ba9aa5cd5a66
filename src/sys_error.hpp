#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace greetline {

// A failed system call: its name as the error line shows it, and errno.
struct SysError {
    std::string_view call;
    int code = 0;
};

// Either a value or the SysError that prevented it; no exceptions involved.
template <class T>
class [[nodiscard]] Result {
public:
    // Implicit on purpose, so that a function can `return value;` or `return SysError{...};`.
    // By value and moved from: the values are move-only owners of descriptors.
    // cppcheck-suppress [noExplicitConstructor, passedByValue]
    Result(T value) noexcept : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // cppcheck-suppress noExplicitConstructor
    // NOLINTNEXTLINE(google-explicit-constructor)
    Result(const SysError& error) noexcept : error_(error) {}

    [[nodiscard]] bool ok() const noexcept { return value_.has_value(); }
    [[nodiscard]] T& value() noexcept { return *value_; }
    [[nodiscard]] SysError error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    SysError error_{};
};

}  // namespace greetline
