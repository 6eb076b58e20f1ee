// The outcome of a device operation: its value, or the message that tells the user why
// not. Result<void> is an outcome without a value (an upload).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace uvix {

struct Failure {
    std::string message;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return outcome_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Asking a failure for its value, or a success for its message, throws.
    const T& value() const& { return std::get<0>(outcome_); }
    T&& value() && { return std::get<0>(std::move(outcome_)); }
    const std::string& message() const { return std::get<1>(outcome_).message; }

private:
    std::variant<T, Failure> outcome_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }

    const std::string& message() const { return failure_.value().message; }

private:
    std::optional<Failure> failure_;
};

}  // namespace uvix
