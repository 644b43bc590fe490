// Errors as values: a short lower-case text shown to the user unchanged, and a
// result that holds either a value or such an error.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace dera {

// What kind of failure an Error reports. Callers branch on the kind where they
// must (a clean end of stream versus an unexpected one); the text is what users see.
enum class ErrorKind {
    Os,             // the operating system reported errno `os_code`
    InvalidData,    // bytes that do not decode ("short payload", "not UTF-8", ...)
    InvalidInput,   // an argument the call cannot take
    UnexpectedEof,  // a stream ended inside a record
    WriteZero,      // a write made no progress
    Other,
};

class Error {
public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    // An operating-system error: the C library's text and " (os error {n})".
    static Error os(int code);
    // The current errno as an operating-system error.
    static Error last_os() { return os(errno); }
    static Error invalid_data(std::string text) {
        return Error(ErrorKind::InvalidData, std::move(text));
    }
    static Error invalid_input(std::string text) {
        return Error(ErrorKind::InvalidInput, std::move(text));
    }
    static Error unexpected_eof() { return Error(ErrorKind::UnexpectedEof, "unexpected end of file"); }
    static Error other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

    ErrorKind kind() const { return kind_; }
    // The errno of an operating-system error, else 0.
    int os_code() const { return os_code_; }
    const std::string& text() const { return text_; }

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_;
    std::string text_;
    int os_code_ = 0;
};

// Result<T>: a T or an Error. Result<void> carries only success or an Error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_{ErrorKind::Other, ""};
    bool failed_ = false;
};

}  // namespace dera
