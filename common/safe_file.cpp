// The file primitives a root process needs below directories others could reach: a walk that
// follows no link and checks each level's owner and mode, and a file replaced by renaming a new
// one over it.

#include "common/safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

#include "common/text.h"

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

/// True when `a` and `b` describe the same file.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Locks `fd` (flock, exclusive), waiting for another holder; false only when the file system
/// takes no locks.
bool lockFile(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

/// Holds back the signals that end a run (SIGTERM from a time limit or launchd, SIGINT from
/// a terminal, SIGHUP from a closing one) for as long as it lives, then puts the signal mask
/// back as it found it: one that came meanwhile is delivered then, and ends the run with
/// nothing left half-done.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
        ::pthread_sigmask(SIG_BLOCK, &ending, &saved_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    sigset_t saved_;
};

/// A new file made beside another, to take its name once complete. Removed when it goes out
/// of scope while it still has a name of its own. Locked while it has one, so that a later
/// run's clean-up (RemoveReplacementLeftovers) can tell it from a leftover.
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
            if (!fd_) {
                if (errno != EEXIST) break;
                continue;
            }
            if (!lockFile(fd_.get()) || stillNamed(candidate)) {
                name_ = std::move(candidate);
                return {};
            }
            // A clean-up took it for a leftover between its creation and its lock.
            fd_.reset();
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
    /// True when `candidate` in the directory is still the file fd_ holds.
    bool stillNamed(const std::string& candidate) const {
        struct stat named {};
        struct stat held {};
        return ::fstatat(directory_, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               ::fstat(fd_.get(), &held) == 0 && sameFile(named, held);
    }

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

/// True for "<name>." followed by six ASCII letters or digits, the names TemporaryFile makes.
bool isReplacementName(std::string_view entry, std::string_view name) {
    return entry.size() == name.size() + 7 && entry.starts_with(name) &&
           entry[name.size()] == '.' &&
           std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, entry.end(),
                       IsAsciiAlnum);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

/// Calls `act` with each leftover's name while holding its lock; `act` returns an error's
/// text or the empty text. The names come back as FindReplacementLeftovers says.
Leftovers eachLeftover(int directory, const std::string& name, const std::string& path,
                       const std::function<std::string(const std::string&)>& act) {
    Leftovers found;
    // A descriptor of its own: reading entries moves the offset the descriptor shares.
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, DirCloser> dir(listing < 0 ? nullptr : ::fdopendir(listing));
    if (!dir) {
        found.error = PathError("open", path, errno);
        if (listing >= 0) ::close(listing);
        return found;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (isReplacementName(entry->d_name, name)) candidates.emplace_back(entry->d_name);
    }
    for (const std::string& candidate : candidates) {
        struct stat named {};
        struct stat opened {};
        // Only a regular file of ours is opened: never a link, a FIFO or a device.
        if (::fstatat(directory, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) {
            continue;
        }
        UniqueFd file(
            ::openat(directory, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file || ::fstat(file.get(), &opened) != 0 || !sameFile(named, opened)) continue;
        // A replacement under way holds its file's lock.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        if (std::string error = act(candidate); !error.empty()) {
            if (found.error.empty()) found.error = std::move(error);
            continue;
        }
        found.names.push_back(candidate);
    }
    return found;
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

Leftovers FindReplacementLeftovers(int directory, const std::string& name,
                                   const std::string& path) {
    return eachLeftover(directory, name, path, [](const std::string&) { return std::string(); });
}

Leftovers RemoveReplacementLeftovers(int directory, const std::string& name,
                                     const std::string& path) {
    return eachLeftover(directory, name, path, [&](const std::string& leftover) -> std::string {
        if (::unlinkat(directory, leftover.c_str(), 0) == 0) return {};
        return PathError("remove", path + "/" + leftover, errno);
    });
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
    // old file's mode. A run ended between the new file's creation and its rename would leave
    // that file behind, so the signals that end a run wait until it is renamed or removed
    // (`held` outlives `temporary`).
    EndingSignalsHeld held;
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
