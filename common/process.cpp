#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

extern char** environ;

namespace kestrun {
namespace {

class SpawnActions {
  public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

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
    if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, Capture capture) {
    ToolRun run;
    if (argv.empty() || argv[0].empty()) {
        run.error = "exec: no command";
        return run;
    }
    const std::string& name = argv[0];

    UniqueFd readEnd, writeEnd;
    if (capture != Capture::kNone) {
        int fds[2];
        // pipe2 is missing on macOS; one thread, so setting close-on-exec after is race-free.
        if (pipe(fds) != 0) {
            run.error = std::string("pipe: ") + std::strerror(errno);
            return run;
        }
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }

    SpawnActions actions;
    if (!actions.ok()) {
        run.error = "posix_spawn_file_actions_init failed";
        return run;
    }
    // dup2 onto 0/1/2 clears close-on-exec, so only these reach the child.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture == Capture::kNone) {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    }
    if (capture == Capture::kStdoutAndStderr) {
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int spawnError = posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, args.data(), environ);
    writeEnd.reset();  // the child holds its own copy; EOF comes when it (and its heirs) close it
    if (spawnError != 0) {
        run.error = startError(name, spawnError);
        return run;
    }

    if (readEnd) {
        char buffer[16384];
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0) {
                run.output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.error = std::string("wait: ") + std::strerror(errno);
            return run;
        }
    }
    run.error = waitError(status);
    return run;
}

}  // namespace kestrun
