#include "probe/wrapper_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_util.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace kestrun::probe {

TextMap ParseWrapperStatus(std::string_view content) {
    TextMap values;
    for (std::string_view line : SplitLines(content)) {
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        if (std::find(kWrapperStatusKeys.begin(), kWrapperStatusKeys.end(), key) !=
            kWrapperStatusKeys.end()) {
            values[std::string(key)] = std::string(line.substr(equals + 1));
        }
    }
    return values;
}

WrapperReport ReadWrapperStatus(const std::string& path) {
    WrapperReport report;
    report.path = path;
    // Not blocking: a FIFO put at the name would otherwise keep the probe waiting in open.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return report;
        report.found = true;
        report.error = errno == ELOOP ? "open " + path + ": is a symbolic link"
                                      : PathError("open", path, errno);
        return report;
    }
    report.found = true;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        report.error = PathError("stat", path, errno);
        return report;
    }
    if (!S_ISREG(info.st_mode)) {
        report.error = "open " + path + ": not a regular file";
        return report;
    }
    std::string content;
    char buffer[4096];
    while (content.size() <= kMaxWrapperStatusBytes) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            report.error = PathError("read", path, errno);
            return report;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    if (content.size() > kMaxWrapperStatusBytes) {
        report.error = path + " is larger than " + std::to_string(kMaxWrapperStatusBytes) +
                       " bytes: not the wrapper's status file";
        return report;
    }
    report.result = ParseWrapperStatus(content);
    return report;
}

}  // namespace kestrun::probe
