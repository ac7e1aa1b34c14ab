// The file primitives a root process needs below directories others could reach: a walk that
// follows no link and checks each level's owner and mode, and a file replaced by renaming a new
// one over it.

#include "common/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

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

/// What a walk does with a level that is missing.
enum class Missing { kCreate, kStop };

/// Opens the directory `name` inside `parent`, creating it when missing unless told to stop
/// there (no descriptor then, and no error). Errors name `path`.
OpenedDirectory openLevel(int parent, const std::string& name, const std::string& path,
                          PathTrust trust, Missing missing) {
    OpenedDirectory level;
    level.fd.reset(::openat(parent, name.c_str(), kDirectoryFlags));
    if (!level.fd && errno == ENOENT && missing == Missing::kStop) return level;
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

/// A new file made beside another, to take its name once complete. Removed when it goes out
/// of scope while it still has a name of its own.
class TemporaryFile {
  public:
    explicit TemporaryFile(int directory) : directory_(directory) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
    }

    /// Creates "<name>.XXXXXX" (six random letters and digits) in the directory, never opening
    /// what is already there, with `mode` (before the umask); `path` names `name` in messages.
    /// Returns the error's text, or the empty text.
    std::string create(const std::string& name, const std::string& path, mode_t mode) {
        static constexpr std::string_view kLetters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = name + ".";
            for (int i = 0; i < 6; ++i) candidate += kLetters[pick(random)];
            path_ = path + candidate.substr(name.size());
            fd_.reset(::openat(directory_, candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd_) {
                name_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) break;
        }
        return PathError("open", path_, errno);
    }

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }  ///< for messages

    /// Closes the file and renames it to `name` in the same directory; `path` names `name` in
    /// messages. Returns the error's text, or the empty text.
    std::string closeAndRenameTo(const std::string& name, const std::string& path) {
        if (fd_.close() != 0) return PathError("close", path_, errno);
        if (::renameat(directory_, name_.c_str(), directory_, name.c_str()) != 0) {
            return "rename " + path_ + " " + path + ": " + std::strerror(errno);
        }
        name_.clear();  // it has the other's name now
        return {};
    }

  private:
    int directory_;
    std::string name_;  ///< in directory_, while the file has a name of its own
    std::string path_;
    UniqueFd fd_;
};

/// The walk of OpenDirectoryBelow. With Missing::kStop it ends at the first missing level and
/// hands back no descriptor; `stoppedAt` then receives that level's path.
OpenedDirectory walkBelow(const std::string& top, std::string_view below, PathTrust trust,
                          Missing missing, std::string* stoppedAt) {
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
        OpenedDirectory level = openLevel(directory.fd.get(), name, path, trust, missing);
        if (!level.error.empty()) {
            directory.error = std::move(level.error);
            directory.fd.reset();
            return directory;
        }
        if (!level.fd) {
            // Creating it needs write and search permission in the level above.
            if (::faccessat(directory.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
                directory.error = PathError("mkdir", path, errno);
            }
            *stoppedAt = std::move(path);
            directory.fd.reset();
            return directory;
        }
        directory.fd = std::move(level.fd);
    }
    return directory;
}

}  // namespace

OpenedDirectory OpenDirectoryBelow(const std::string& top, std::string_view below,
                                   PathTrust trust) {
    return walkBelow(top, below, trust, Missing::kCreate, nullptr);
}

DirectoryCheck CheckDirectoryBelow(const std::string& top, std::string_view below,
                                   PathTrust trust) {
    DirectoryCheck check;
    OpenedDirectory walked = walkBelow(top, below, trust, Missing::kStop, &check.missing);
    check.error = std::move(walked.error);
    if (check.error.empty() && check.missing.empty() &&
        ::faccessat(walked.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        check.notWritable = std::strerror(errno);
    }
    return check;
}

std::string ReplaceFileContent(int directory, const std::string& name, const std::string& path,
                               std::string_view content) {
    // What stands at the name now. O_NOFOLLOW refuses a link at the name itself, O_NONBLOCK
    // keeps a FIFO from hanging us; nothing is written through this descriptor.
    struct stat existing {};
    bool replacing = false;
    if (UniqueFd current(
            ::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        current) {
        if (::fstat(current.get(), &existing) != 0) return PathError("stat", path, errno);
        if (!S_ISREG(existing.st_mode)) return "open " + path + ": not a regular file";
        replacing = true;
    } else if (errno != ENOENT) {
        return PathError("open", path, errno);
    }

    // The new content goes into a new file beside it, which then takes the name: a file with
    // another name (a hard link, maybe a user's) keeps the old content, and a run that stops
    // half-way leaves the old file whole. A replacement is its owner's alone until it has the
    // old file's mode.
    TemporaryFile temporary(directory);
    if (std::string error = temporary.create(name, path, replacing ? 0600 : 0644); !error.empty()) {
        return error;
    }
    if (std::string error = WriteAll(temporary.fd(), content, temporary.path()); !error.empty()) {
        return error;
    }
    if (::fsync(temporary.fd()) != 0) return PathError("fsync", temporary.path(), errno);
    if (replacing) {
        // Owner first: a change of owner may clear the set-id bits the mode then restores.
        struct stat made {};
        if (::fstat(temporary.fd(), &made) != 0) {
            return PathError("stat", temporary.path(), errno);
        }
        if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
            ::fchown(temporary.fd(), existing.st_uid, existing.st_gid) != 0) {
            return PathError("chown", temporary.path(), errno);
        }
        if (::fchmod(temporary.fd(), existing.st_mode & 07777) != 0) {
            return PathError("chmod", temporary.path(), errno);
        }
    }
    return temporary.closeAndRenameTo(name, path);
}

}  // namespace kestrun
