#pragma once

#include <cstdio>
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

// Failures at run time: I/O errors, malformed input, impossible states.
class RuntimeError : public Exception {
public:
    using Exception::Exception;
};

// A run that must end with a given exit status (an algo that found nothing
// to report): the driver removes what the run made, prints the message when
// there is one and exits with the status.
class ExitStatusError : public RuntimeError {
public:
    ExitStatusError(int status, std::string msg) : RuntimeError(std::move(msg)), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A broken invariant found where the run can still end cleanly: a fault of
// the program, not of what it was given. The driver ends such a run with
// another status than a refused input.
class InternalError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Bad options, bad parameter values, unsupported requests.
class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

// The message of a caught exception of any type; "Unknown exception" for one
// that carries none.
std::string exceptionText(const std::exception_ptr& error);

// format_message("literal fmt", args...) builds "Error: " + the formatted
// text (or the coded override of the format, when one exists) in a
// per-thread 4096-byte buffer. The result stays valid until the next
// format_message/errorFormat call on the same thread: copy it at once.
//
// errorFormat("literal fmt") returns the effective format, for callers that
// print with fprintf themselves. Same lifetime rule.
//
// Both are macros so that every use site registers its format text in the
// program's error-format table before main (printErrorFormats lists them).
// The format must be a string literal. To hand a format to a helper, call
// errorFormat at the call site and pass the helper its result.
#define format_message(fmt, ...)                                                                   \
    pel_format_message(PEL_ERR_FMT_SITE(fmt), fmt __VA_OPT__(, ) __VA_ARGS__)
#define errorFormat(fmt) pel_error_format(PEL_ERR_FMT_SITE(fmt), fmt)

// Writes the error-format table (every registered format with its code; -1
// for uncoded formats) to out. The driver's query_error_format option.
void printErrorFormats(FILE* out);

// Reports a failed fork on standard error.
void reportForkFailure();

// ---- machinery behind the macros ----

// Adds one use site's format text to the registry; returns true.
bool pel_register_error_format(const char* fmt);

// One instantiation per use site (the lambda type is unique to it); the
// static member registers the literal during static initialisation.
template <class Literal>
struct PelErrFmtSite {
    static inline const bool registered = pel_register_error_format(Literal{}());
};

#define PEL_ERR_FMT_SITE(fmt) (PelErrFmtSite<decltype([] { return "" fmt; })>::registered)

const char* pel_format_message(bool site, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* pel_error_format(bool site, const char* fmt) __attribute__((format_arg(2)));
