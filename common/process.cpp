#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "common/text.h"
#include "common/unique_fd.h"

extern char** environ;

namespace kestrun {
namespace {

using Clock = std::chrono::steady_clock;

/// The time limit of every tool run, set by LimitToolRuns; none by default.
std::optional<std::chrono::milliseconds> toolLimit;

/// Owns a posix_spawn setup object: initialised on construction, destroyed with it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSetup {
  public:
    SpawnSetup() : error_(Init(&value_)) {}
    ~SpawnSetup() {
        if (error_ == 0) Destroy(&value_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    int error() const { return error_; }  ///< the init call's result
    T* get() { return &value_; }

  private:
    T value_;
    int error_;
};

using SpawnActions = SpawnSetup<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSetup<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

/// Keeps the first failing posix_spawn setup call as "<call>: <error text>".
class SetupCheck {
  public:
    void operator()(const char* call, int error) {
        if (error != 0 && error_.empty()) error_ = std::string(call) + ": " + std::strerror(error);
    }
    const std::string& error() const { return error_; }

  private:
    std::string error_;
};

/// Fills in what the child starts with: 0, 1 and 2 as `capture` asks (`pipeFd` the pipe's
/// write end) and nothing else open, an empty signal mask, every signal at its default, and the
/// process group `group` says. Returns the first failing call's error, or the empty text.
std::string prepareSpawn(SpawnActions& actions, SpawnAttributes& attributes, Capture capture,
                         ProcessGroup group, int pipeFd) {
    SetupCheck check;
    check("posix_spawn_file_actions_addopen",
          posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    if (capture == Capture::kNone) {
        check("posix_spawn_file_actions_addopen",
              posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                               0));
    } else {
        check("posix_spawn_file_actions_adddup2",
              posix_spawn_file_actions_adddup2(actions.get(), pipeFd, STDOUT_FILENO));
    }
    if (capture == Capture::kStdoutAndStderr) {
        check("posix_spawn_file_actions_adddup2",
              posix_spawn_file_actions_adddup2(actions.get(), pipeFd, STDERR_FILENO));
    } else {
        check("posix_spawn_file_actions_addopen",
              posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY,
                                               0));
    }

    // Whoever started us may have left descriptors open without close-on-exec; a tool must
    // not inherit them.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // keeps only the targets of the file actions
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    check("posix_spawn_file_actions_addclosefrom_np",
          posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
#else
#error "no way to keep descriptors beyond 2 from a spawned tool on this platform"
#endif
    if (group == ProcessGroup::kOwn) {
        // Process group 0: a new group whose id is the child's process id.
        flags |= POSIX_SPAWN_SETPGROUP;
        check("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(attributes.get(), 0));
    }
    check("posix_spawnattr_setflags", posix_spawnattr_setflags(attributes.get(), flags));

    // We ignore SIGPIPE, and our starter may have blocked or ignored others: the tool starts
    // as from a clean login instead.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    check("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(attributes.get(), &none));
    check("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(attributes.get(), &all));
    return check.error();
}

std::string startError(const std::string& name, int error) {
    if (error == ENOENT && name.find('/') == std::string::npos) {
        return "exec: \"" + name + "\": executable file not found in $PATH";
    }
    return "exec: \"" + name + "\": " + std::strerror(error);
}

std::string waitError(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        return code == 0 ? std::string() : "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(status)) return "signal: " + SignalName(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

bool rootOnlyDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && RootOnly(info);
}

/// The real path of `candidate` when it is a regular file and it and every directory from "/"
/// down to it are root's alone; otherwise the empty text. Once each level is root's, no one
/// else can change what the path leads to, so the path returned is what will be started.
std::string resolveRootOnly(const std::string& candidate) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr),
                                                     &std::free);
    if (!real) return {};
    std::string resolved = real.get();
    // From "/" down, each level without following a link: the real path has none, so a link
    // now means the path was changed since it was resolved.
    std::vector<std::string> levels{"/"};
    for (size_t end = resolved.find('/', 1);; end = resolved.find('/', end + 1)) {
        levels.push_back(resolved.substr(0, end));
        if (end == std::string::npos) break;
    }
    for (size_t i = 0; i < levels.size(); ++i) {
        struct stat info {};
        if (::lstat(levels[i].c_str(), &info) != 0 || !RootOnly(info)) return {};
        bool file = i + 1 == levels.size();
        if (file ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) return {};
    }
    return resolved;
}

/// The path to start for `candidate`, found in the PATH entry `directory`, or the empty text.
std::string acceptable(const std::string& directory, const std::string& candidate,
                       PathTrust trust) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) return {};
    if (trust == PathTrust::kAnyOwner) return candidate;
    // The entry's own directory must be root's too: a link in someone else's directory would
    // let them choose which of root's files runs under this name.
    if (!rootOnlyDirectory(directory)) return {};
    return resolveRootOnly(candidate);
}

/// The file to start for the tool `name`: `name` itself when it holds a "/", otherwise what
/// FindInPath finds; the empty text when there is none.
std::string toolFile(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* searchPath = std::getenv("PATH");
    return FindInPath(name, searchPath ? searchPath : "", TrustForThisProcess());
}

/// Opens the pipe that captures the child's output; returns an error's text or "".
std::string openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    // pipe2 is missing on macOS; one thread, so setting close-on-exec after is race-free.
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return {};
}

/// Appends everything `fd` yields, up to its end or a read error, to `out`.
void readAll(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

/// Waits for `pid` to end; returns how it ended as an error's text, or "" for exit status 0.
std::string waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("wait: ") + std::strerror(errno);
    }
    return waitError(status);
}

/// The milliseconds left until `deadline`, none below 0, as poll() takes them.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

/// readAll until `deadline`; false when the deadline came before the end of the output.
bool readUntil(int fd, std::string& out, Clock::time_point deadline) {
    char buffer[16384];
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
        int ready = ::poll(&watched, 1, millisecondsUntil(deadline));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return true;
        }
    }
}

/// waitFor until `deadline`: how `pid` ended, or nothing when it was still running then.
std::optional<std::string> waitUntil(pid_t pid, Clock::time_point deadline) {
    // No signal tells us of the child's end without changing the caller's signal handling:
    // ask, with pauses that grow from 1 ms to 50 ms.
    std::chrono::milliseconds pause(1);
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return waitError(status);
        if (ended < 0 && errno != EINTR) return std::string("wait: ") + std::strerror(errno);
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(
            std::min(pause, std::chrono::milliseconds(millisecondsUntil(deadline) + 1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

/// Starts `file` as the tool `argv` with the prepared descriptors; returns an error's text or "".
std::string spawn(const std::string& file, const std::vector<std::string>& argv, Capture capture,
                  ProcessGroup group, int writeEnd, pid_t& pid) {
    SpawnActions actions;
    if (actions.error() != 0) {
        return std::string("posix_spawn_file_actions_init: ") + std::strerror(actions.error());
    }
    SpawnAttributes attributes;
    if (attributes.error() != 0) {
        return std::string("posix_spawnattr_init: ") + std::strerror(attributes.error());
    }
    if (std::string error = prepareSpawn(actions, attributes, capture, group, writeEnd);
        !error.empty()) {
        return error;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int error =
        posix_spawn(&pid, file.c_str(), actions.get(), attributes.get(), args.data(), environ);
    return error == 0 ? std::string() : startError(argv[0], error);
}

}  // namespace

std::string SignalName(int signal) {
    switch (signal) {
        case SIGKILL:
            return "killed";
        case SIGTERM:
            return "terminated";
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGABRT:
            return "abort trap";
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGXCPU:
            return "CPU time limit exceeded";
        default:
            return "signal " + std::to_string(signal);
    }
}

std::string FindInPath(const std::string& name, std::string_view searchPath, PathTrust trust) {
    for (size_t start = 0; start <= searchPath.size();) {
        size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos) end = searchPath.size();
        std::string directory(searchPath.substr(start, end - start));
        start = end + 1;
        if (directory.empty() || directory.front() != '/') continue;
        std::string candidate = directory;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (std::string file = acceptable(directory, candidate, trust); !file.empty()) {
            return file;
        }
    }
    return {};
}

ToolRun RunTool(const std::vector<std::string>& argv, Capture capture, ProcessGroup group) {
    ToolRun run;
    if (argv.empty() || argv[0].empty()) {
        run.error = "exec: no command";
        return run;
    }
    const std::string file = toolFile(argv[0]);
    if (file.empty()) {
        run.error = startError(argv[0], ENOENT);
        return run;
    }
    UniqueFd readEnd, writeEnd;
    if (capture != Capture::kNone) {
        run.error = openPipe(readEnd, writeEnd);
        if (!run.ok()) return run;
    }
    // A limited tool leads a group of its own, so that the group ends with it: whatever it
    // started, and that may hold the pipe open, is killed along with it.
    if (toolLimit) group = ProcessGroup::kOwn;
    pid_t pid = 0;
    run.error = spawn(file, argv, capture, group, writeEnd.get(), pid);
    writeEnd.reset();  // the child holds its own copy; EOF comes when it (and its heirs) close it
    if (!run.ok()) return run;
    if (!toolLimit) {
        if (readEnd) readAll(readEnd.get(), run.output);
        run.error = waitFor(pid);
        return run;
    }
    const Clock::time_point deadline = Clock::now() + *toolLimit;
    if (!readEnd || readUntil(readEnd.get(), run.output, deadline)) {
        if (std::optional<std::string> ended = waitUntil(pid, deadline)) {
            run.error = std::move(*ended);
            return run;
        }
    }
    ::kill(-pid, SIGKILL);
    (void)waitFor(pid);
    run.error = argv[0] + " did not finish within " + DescribeLimit(*toolLimit);
    return run;
}

void LimitToolRuns(std::optional<std::chrono::milliseconds> limit) {
    toolLimit = limit;
}

}  // namespace kestrun
