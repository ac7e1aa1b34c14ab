#include "probe/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_util.h"
#include "common/safe_file.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace kestrun::probe {
namespace {

/// The directory `top`/`below`, each level below `top` opened without following a link; an
/// invalid descriptor when a level cannot be opened so.
UniqueFd openDirectory(const std::string& top, std::string_view below) {
    UniqueFd directory(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::string_view level : Split(below, '/')) {
        if (!directory || level.empty()) continue;
        directory.reset(::openat(directory.get(), std::string(level).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return directory;
}

}  // namespace

std::string ConfigFileTypeError(mode_t mode, const std::string& path) {
    if (S_ISREG(mode)) return {};
    // O_NOFOLLOW refuses a link, O_WRONLY a directory; a FIFO without a reader and a socket
    // cannot be opened for writing without blocking. What opens is refused by its type.
    if (S_ISLNK(mode)) return PathError("open", path, ELOOP);
    if (S_ISDIR(mode)) return PathError("open", path, EISDIR);
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return PathError("open", path, ENXIO);
    return "open " + path + ": not a regular file";
}

ConfigFileCheck CheckConfigFile(const std::string& top, std::string_view below,
                                const std::string& fileName) {
    ConfigFileCheck check;
    UniqueFd directory = openDirectory(top, below);
    if (!directory) return check;  // the walk's own check tells why
    const std::string directoryPath = top + "/" + std::string(below);
    struct stat info {};
    if (::fstatat(directory.get(), fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        check.problem = ConfigFileTypeError(info.st_mode, directoryPath + "/" + fileName);
    } else if (errno != ENOENT) {
        check.problem = PathError("open", directoryPath + "/" + fileName, errno);
    }
    for (const std::string& name :
         FindReplacementLeftovers(directory.get(), fileName, directoryPath).names) {
        check.leftovers.push_back(directoryPath + "/" + name);
    }
    std::sort(check.leftovers.begin(), check.leftovers.end());
    return check;
}

}  // namespace kestrun::probe
