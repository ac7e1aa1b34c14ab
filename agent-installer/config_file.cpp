#include "agent-installer/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "common/file_util.h"
#include "common/unique_fd.h"

namespace kestrun {

std::string ConfigFileContent(const TextMap& argsMap) {
    std::string settingsString;
    for (const auto& [key, value] : argsMap) {
        settingsString += key;
        settingsString += ' ';
        settingsString += value;
        settingsString += '\n';
    }
    return settingsString;
}

std::string MakeDirectories(const std::string& path) {
    // Walk the path from the root so each missing level is created in turn.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix != "/") {
            if (::mkdir(prefix.c_str(), 0755) != 0) {
                int error = errno;
                struct stat info {};
                if (error != EEXIST) return PathError("mkdir", prefix, error);
                if (::stat(prefix.c_str(), &info) != 0) return PathError("stat", prefix, errno);
                if (!S_ISDIR(info.st_mode)) return PathError("mkdir", prefix, ENOTDIR);
            }
        }
        if (end == std::string::npos || end + 1 >= path.size()) break;
    }
    return {};
}

void createLogsFolder() {
    if (std::string error = MakeDirectories(kLogsFolder); !error.empty()) Fatal(error);
}

std::string ReplaceFileContent(const std::string& path, std::string_view content) {
    // No O_TRUNC yet: whatever is there is truncated only once it is known to be a plain file.
    // O_NOFOLLOW refuses a link at the name itself, O_NONBLOCK keeps a FIFO from hanging us.
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) return PathError("open", path, errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return PathError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) return "open " + path + ": not a regular file";
    if (::ftruncate(file.get(), 0) != 0) return PathError("truncate", path, errno);
    if (std::string error = WriteAll(file.get(), content, path); !error.empty()) return error;
    if (file.close() != 0) return PathError("close", path, errno);
    return {};
}

void saveConfigFile(const TextMap& argsMap) {
    if (std::string error = MakeDirectories(kConfigFolder); !error.empty()) Fatal(error);
    const std::string settingsString = ConfigFileContent(argsMap);
    if (std::string error = ReplaceFileContent(kConfigFile, settingsString); !error.empty()) {
        Fatal(error);
    }
}

}  // namespace kestrun
