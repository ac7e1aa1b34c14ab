#include "common/output.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace kestrun {

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void Progress(std::string_view line) {
    std::string text(line);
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
    std::string line = LogPrefix(std::time(nullptr));
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    WriteStderr(line);  // one write per line
}

}  // namespace kestrun
