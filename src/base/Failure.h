// Why something did not work, as a value that travels up to the one place that tells
// the user: the text shown on the line after the message naming what failed
// ("cannot open /dev/ttyUSB7: No such file or directory"). An empty Failure is none.
// Header-only: the device-link library's shared object does not carry it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

class Failure {
public:
    Failure() = default;
    explicit Failure(std::string reason) : reason_(std::move(reason)) {}

    // "<what>: <the system's text for err>", e.g. what = "cannot open FILE".
    static Failure System(const std::string& what, int err) {
        return Failure(what + ": " + std::strerror(err));
    }
    // A reason formatted printf-style (cut to 1023 characters).
    static Failure Format(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        return Failure(n < 0 ? std::string() : std::string(text));
    }

    bool failed() const { return !reason_.empty(); }
    explicit operator bool() const { return failed(); }
    const std::string& reason() const { return reason_; }
    const char* c_str() const { return reason_.c_str(); }

    // Sets *out (when not null) to this failure and gives false, so a bool operation
    // can report and return in one statement.
    bool into(Failure* out) const {
        if (out != nullptr)
            *out = *this;
        return false;
    }

private:
    std::string reason_;
};

// An exception that keeps its fixed text in what() and carries the reason beside it,
// for the code paths that report by throwing.
class FailureError : public std::runtime_error {
public:
    FailureError(const std::string& what, Failure why)
        : std::runtime_error(what), why_(std::move(why)) {}
    const Failure& why() const { return why_; }

private:
    Failure why_;
};

// The reason an exception carries: a FailureError's own, else its text.
inline Failure FailureOf(const std::exception& e) {
    if (const auto* carried = dynamic_cast<const FailureError*>(&e); carried && carried->why())
        return carried->why();
    return Failure(e.what());
}
