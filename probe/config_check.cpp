#include "probe/config_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/file_util.h"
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

/// The names of the entries of the open directory `directory`.
std::vector<std::string> entryNames(int directory) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given: a copy, so that ours stays open.
    int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
    if (!listing) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
    return names;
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

bool IsLeftoverName(std::string_view name, std::string_view fileName) {
    if (name.size() != fileName.size() + 7 || !name.starts_with(fileName) ||
        name[fileName.size()] != '.') {
        return false;
    }
    return std::all_of(name.end() - 6, name.end(), IsAsciiAlnum);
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
    for (const std::string& name : entryNames(directory.get())) {
        if (!IsLeftoverName(name, fileName)) continue;
        struct stat entry {};
        if (::fstatat(directory.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(entry.st_mode) && entry.st_uid == 0) {
            check.leftovers.push_back(directoryPath + "/" + name);
        }
    }
    std::sort(check.leftovers.begin(), check.leftovers.end());
    return check;
}

}  // namespace kestrun::probe
