#pragma once

// The one way the run ends early: Fatal() raises, main reports "panic: ..." and exits 2.

#include <exception>
#include <string>
#include <string_view>

namespace kestrun {

/// A failure that ends the run. Raised by Fatal() and reported once, by main, as
/// "panic: <message>", a blank line and the trace captured where it was raised: "stack trace:"
/// and at most 16 frames, one TraceFrame a line.
/// Unwinding on the way to main closes every file, body and handle (RAII).
class FatalError : public std::exception {
  public:
    FatalError(std::string message, std::string trace)
        : message_(std::move(message)), trace_(std::move(trace)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const std::string& trace() const { return trace_; }

  private:
    std::string message_;
    std::string trace_;
};

/// Ends the run with `message`. Called only in agent-installer/ (the driver and the stages):
/// the layers below return their errors as values. Never call it from inside a libcurl callback.
[[noreturn]] void Fatal(std::string message);

/// Writes the report of `fatal` to standard error; the caller then exits with 2.
void ReportFatal(const FatalError& fatal);

/// One frame of a trace from its backtrace_symbols line: the function's name without template
/// arguments, parameter list or return type ("kestrun::Fatal", "std::map::operator[]"), a C
/// function's name as it stands, or, for a frame with no symbol, the file's name and offset
/// ("kestrun+0x1f2a"); "?" when the line gives neither.
std::string TraceFrame(std::string_view frame);

/// The exit status of a run that ended with a fatal failure.
inline constexpr int kFatalExitStatus = 2;

}  // namespace kestrun
