#pragma once

#include <exception>
#include <string>

// Every failure is thrown as one of these, carrying its finished message.
class Exception : public std::exception {
public:
    explicit Exception(const char* msg) : msg_(msg ? msg : "") {}
    explicit Exception(std::string msg) : msg_(std::move(msg)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

// Builds "Error: " + the formatted text in a per-thread buffer; the result
// stays valid until the next format_message/errorFormat call on this thread.
// Pass the format as a string literal.
const char* format_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The effective format ("Error: " + fmt) for callers that print it themselves.
const char* errorFormat(const char* fmt) __attribute__((format_arg(1)));
