#pragma once

// What the program writes to standard error: progress lines and time-stamped log lines.

#include <ctime>
#include <string>
#include <string_view>

namespace kestrun {

/// Writes `text` to standard error at once, unbuffered, retrying short writes.
void WriteStderr(std::string_view text);

/// A progress message: `line` and a line feed, without a timestamp. Control bytes in `line`
/// are written escaped (EscapeControlBytes), so one message is always one line.
void Progress(std::string_view line);

/// A log line: local date and time ("2006/01/02 15:04:05"), a blank and `message`, then a
/// line feed. Control characters in `message` but tabs are written escaped (EscapeControlBytes),
/// line feeds included, so one message is always one line.
void Log(std::string_view message);

/// A log line as Log() writes `message`, followed by the captured `output` of a tool, which
/// keeps its tabs and line feeds (its other control characters escaped) so that it reads as
/// the tool printed it; a line feed is added unless the output ends with one.
void LogToolOutput(std::string_view message, std::string_view output);

/// The prefix Log() puts before a message, for the given moment (local time).
std::string LogPrefix(std::time_t when);

}  // namespace kestrun
