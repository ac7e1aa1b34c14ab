#include "common/output.h"

#include <unistd.h>

#include <ctime>

#include "common/file_util.h"
#include "common/text.h"

namespace kestrun {

void WriteStderr(std::string_view text) {
    // A standard error that cannot be written to leaves nowhere to report that.
    (void)WriteAll(STDERR_FILENO, text, "standard error");
}

void Progress(std::string_view line) {
    std::string text = EscapeControlBytes(line);
    text += '\n';
    WriteStderr(text);
}

std::string LogPrefix(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(prefix, n);
}

void Log(std::string_view message) {
    LogToolOutput(message, {});
}

void LogToolOutput(std::string_view message, std::string_view output) {
    std::string line = LogPrefix(std::time(nullptr));
    // Only what a tool printed keeps its line breaks: a message's own text (an address, a
    // proxy value from the environment) must not start a line that reads as another message.
    line += EscapeControlBytes(message, "\t");
    line += EscapeControlBytes(output, "\t\n");
    if (line.back() != '\n') line += '\n';
    WriteStderr(line);  // one write per line
}

}  // namespace kestrun
