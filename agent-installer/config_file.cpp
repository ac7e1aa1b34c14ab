#include "agent-installer/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.h"

namespace kestrun {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Why the directory `fd` (at `path`) may not be used under `trust`, or the empty text.
std::string untrustedLevel(int fd, const std::string& path, PathTrust trust) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return PathError("stat", path, errno);
    if (trust == PathTrust::kAnyOwner || RootOnly(info)) return {};
    if (info.st_uid != 0) return "open " + path + ": not owned by root";
    return "open " + path + ": writable by group or others";
}

/// Opens the directory `name` inside `parent`, creating it when missing. Errors name `path`.
OpenedDirectory openLevel(int parent, const std::string& name, const std::string& path,
                          PathTrust trust) {
    OpenedDirectory level;
    level.fd.reset(::openat(parent, name.c_str(), kDirectoryFlags));
    if (!level.fd && errno == ENOENT) {
        // mkdirat creates nothing at a dangling link's target: an existing name is EEXIST.
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
            level.error = PathError("mkdir", path, errno);
            return level;
        }
        level.fd.reset(::openat(parent, name.c_str(), kDirectoryFlags));
    }
    if (!level.fd) {
        // What stands there tells the reason: the errno of O_NOFOLLOW with O_DIRECTORY on a
        // link differs between systems (ELOOP, ENOTDIR).
        int error = errno;
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(info.st_mode)) {
                level.error = "open " + path + ": is a symbolic link";
            } else if (!S_ISDIR(info.st_mode)) {
                level.error = PathError("mkdir", path, ENOTDIR);
            }
        }
        if (level.error.empty()) level.error = PathError("open", path, error);
        return level;
    }
    level.error = untrustedLevel(level.fd.get(), path, trust);
    return level;
}

}  // namespace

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

OpenedDirectory OpenDirectoryBelow(const std::string& top, std::string_view below,
                                   PathTrust trust) {
    OpenedDirectory directory;
    directory.fd.reset(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.fd) {
        directory.error = PathError("open", top, errno);
        return directory;
    }
    std::string path = top;
    while (!below.empty()) {
        size_t end = below.find('/');
        std::string name(below.substr(0, end));
        below.remove_prefix(end == std::string_view::npos ? below.size() : end + 1);
        if (name.empty()) continue;
        if (path.back() != '/') path += '/';
        path += name;
        OpenedDirectory level = openLevel(directory.fd.get(), name, path, trust);
        if (!level.error.empty()) {
            directory.error = std::move(level.error);
            directory.fd.reset();
            return directory;
        }
        directory.fd = std::move(level.fd);
    }
    return directory;
}

void createLogsFolder() {
    OpenedDirectory logs = OpenDirectoryBelow(kLibraryFolder, kLogsFolder, TrustForThisProcess());
    if (!logs.error.empty()) Fatal(logs.error);
}

std::string ReplaceFileContent(int directory, const std::string& name, const std::string& path,
                               std::string_view content) {
    // No O_TRUNC yet: whatever is there is truncated only once it is known to be a plain file
    // with no other name. O_NOFOLLOW refuses a link at the name itself, O_NONBLOCK keeps a FIFO
    // from hanging us.
    UniqueFd file(::openat(directory, name.c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file) return PathError("open", path, errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return PathError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) return "open " + path + ": not a regular file";
    // Another name for the file may be anywhere on the volume, and another file's content
    // would be replaced.
    if (info.st_nlink > 1) return "open " + path + ": has more than one link";
    if (::ftruncate(file.get(), 0) != 0) return PathError("truncate", path, errno);
    if (std::string error = WriteAll(file.get(), content, path); !error.empty()) return error;
    if (file.close() != 0) return PathError("close", path, errno);
    return {};
}

void saveConfigFile(const TextMap& argsMap) {
    OpenedDirectory config =
        OpenDirectoryBelow(kLibraryFolder, kConfigFolder, TrustForThisProcess());
    if (!config.error.empty()) Fatal(config.error);
    const std::string settingsString = ConfigFileContent(argsMap);
    if (std::string error =
            ReplaceFileContent(config.fd.get(), kConfigFileName, kConfigFile, settingsString);
        !error.empty()) {
        Fatal(error);
    }
}

}  // namespace kestrun
