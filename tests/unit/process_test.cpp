#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

TEST(RunToolTest, CapturesStdoutOnly) {
    ToolRun run = RunTool({"sh", "-c", "echo out; echo err >&2"}, Capture::kStdout);
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.output, "out\n");
}

TEST(RunToolTest, CapturesBothStreamsInOrder) {
    ToolRun run =
        RunTool({"sh", "-c", "echo one; echo two >&2; echo three"}, Capture::kStdoutAndStderr);
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.output, "one\ntwo\nthree\n");
}

TEST(RunToolTest, ReportsExitStatusAndKeepsOutput) {
    ToolRun run = RunTool({"sh", "-c", "echo partial; exit 4"}, Capture::kStdout);
    EXPECT_EQ(run.error, "exit status 4");
    EXPECT_EQ(run.output, "partial\n");
}

TEST(RunToolTest, ReportsSignal) {
    ToolRun run = RunTool({"sh", "-c", "kill -9 $$"}, Capture::kNone);
    EXPECT_EQ(run.error, "signal: killed");
}

/// A signal and the program's own name for it, the same on every system.
struct SignalCase : NamedCase {
    int signal;
    std::string text;
};

class SignalNameTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalNameTest, NamesTheSignal) {
    EXPECT_EQ(SignalName(GetParam().signal), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalNameTest,
    ::testing::Values(
        //         name             signal    its name
        SignalCase{"KILL", SIGKILL, "killed"}, SignalCase{"TERM", SIGTERM, "terminated"},
        SignalCase{"HUP", SIGHUP, "hangup"}, SignalCase{"INT", SIGINT, "interrupt"},
        SignalCase{"ABRT", SIGABRT, "abort trap"},
        SignalCase{"SEGV", SIGSEGV, "segmentation fault"},
        SignalCase{"BUS", SIGBUS, "bus error"},                  // 7 on Linux, 10 on macOS
        SignalCase{"XCPU", SIGXCPU, "CPU time limit exceeded"},  // RLIMIT_CPU's soft limit
        // Any other signal by its number.
        SignalCase{"PIPE", SIGPIPE, "signal " + std::to_string(SIGPIPE)},
        SignalCase{"USR1", SIGUSR1, "signal " + std::to_string(SIGUSR1)},
        SignalCase{"none", 0, "signal 0"}, SignalCase{"beyond every system's", 200, "signal 200"},
        SignalCase{"negative", -1, "signal -1"}),
    CaseName());

TEST(RunToolTest, MissingToolIsAnError) {
    ToolRun run = RunTool({"kestrun-no-such-tool"}, Capture::kStdout);
    EXPECT_EQ(run.error, "exec: \"kestrun-no-such-tool\": executable file not found in $PATH");
    ToolRun direct = RunTool({"/nonexistent/tool"}, Capture::kNone);
    EXPECT_EQ(direct.error, "exec: \"/nonexistent/tool\": No such file or directory");
}

TEST(RunToolTest, StdinIsNullAndArgumentsArePassedVerbatim) {
    // Arguments reach the tool as they are: no shell splits or expands them.
    ToolRun run = RunTool({"sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "$HOME", ""},
                          Capture::kStdout);
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.output, "a b|$HOME||");
}

TEST(RunToolTest, DrainsLargeOutput) {
    // Far more than a pipe buffer, on both streams.
    ToolRun run = RunTool({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"},
                          Capture::kStdoutAndStderr);
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.output.size(), 2000000u);
}

TEST(RunToolTest, FindsToolsThroughCurrentPath) {
    std::string saved = getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    ToolRun run = RunTool({"sh", "-c", "true"}, Capture::kNone);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(run.ok());
}

TEST(RunToolTest, ChildInheritsEnvironment) {
    setenv("KESTRUN_TEST_VALUE", "inherited", 1);
    ToolRun run = RunTool({"sh", "-c", "printf %s \"$KESTRUN_TEST_VALUE\""}, Capture::kStdout);
    unsetenv("KESTRUN_TEST_VALUE");
    EXPECT_EQ(run.output, "inherited");
}

TEST(RunToolTest, ChildGetsOnlyStandardDescriptors) {
    // Left open across exec by whoever started us, as an MDM agent may do.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    std::string fd = "/dev/fd/" + std::to_string(leaked);
    ToolRun run =
        RunTool({"sh", "-c", "[ -e " + fd + " ] && echo open || echo closed"}, Capture::kStdout);
    ::close(leaked);
    EXPECT_EQ(run.output, "closed\n") << run.error;
}

TEST(RunToolTest, ChildStartsWithDefaultSignals) {
    // We ignore SIGPIPE, and our starter may have blocked a signal: neither reaches the tool.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    sigset_t term, savedMask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &term, &savedMask), 0);

    ToolRun pipe = RunTool({"sh", "-c", "kill -PIPE $$; echo survived"}, Capture::kStdout);
    ToolRun blocked = RunTool({"sh", "-c", "kill -TERM $$; echo survived"}, Capture::kStdout);

    ::sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(pipe.error, "signal: signal " + std::to_string(SIGPIPE)) << pipe.output;
    EXPECT_EQ(blocked.error, "signal: terminated") << blocked.output;
}

// --- the process group ---------------------------------------------------------------------

struct GroupCase : NamedCase {
    ProcessGroup group;
    bool ownGroup;           // the tool leads a group of its own
    bool survivesGroupKill;  // a SIGTERM sent to the caller's group leaves the tool running
};

class ProcessGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ProcessGroupTest, GroupAsAskedAndTheOtherGuaranteesKept) {
    const GroupCase& c = GetParam();
    // Left open across exec and SIGPIPE ignored, as an MDM agent and we ourselves do.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    // Its pid, its process group (the fifth field of /proc/<pid>/stat), the descriptor left
    // open, standard input, and how it fares against SIGPIPE.
    const std::string script =
        "read -r _ _ _ _ group _ </proc/$$/stat; echo \"$$ $group\"; "
        "[ -e /dev/fd/" +
        std::to_string(leaked) +
        " ] && echo open || echo closed; "
        "readlink /proc/$$/fd/0; kill -PIPE $$; echo survived";
    ToolRun run = RunTool({"sh", "-c", script}, Capture::kStdout, c.group);
    ::sigaction(SIGPIPE, &saved, nullptr);
    ::close(leaked);

    EXPECT_EQ(run.error, "signal: signal " + std::to_string(SIGPIPE)) << run.output;
    std::istringstream lines(run.output);
    pid_t pid = 0, group = 0;
    std::string fd, input, rest;
    lines >> pid >> group >> fd >> input;
    std::getline(lines >> std::ws, rest);
    EXPECT_EQ(group == pid, c.ownGroup) << run.output;
    EXPECT_EQ(group == ::getpgrp(), !c.ownGroup) << run.output;
    EXPECT_EQ(fd, "closed");
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(rest, "");
}

/// What a FIFO brings until every writer has closed it; "" when nothing comes within `limit` (a
/// safety net: the events a case waits for come far sooner).
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return text + "(still open)";
        }
        char buffer[256];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

TEST_P(ProcessGroupTest, SignalToTheCallersGroup) {
    // A caller that leads its own group, as a launchd job does, runs a tool that reports its
    // start and then waits to be let go before it reports its finish; the caller's whole group
    // gets SIGTERM, as launchd sends it to a job's group, and only then is the tool let go.
    // The report is a FIFO that the tool alone holds open: its end of file says the tool is
    // gone, whether it finished or was killed.
    const GroupCase& c = GetParam();
    std::string directory = ::testing::TempDir() + "kestrun-group-XXXXXX";
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    const std::string report = directory + "/report", release = directory + "/release";
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // Read and write: the tool's open never waits for us, and our close is its end of file.
    UniqueFd letGo(::open(release.c_str(), O_RDWR | O_CLOEXEC));
    UniqueFd reports(::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(letGo && reports);
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        letGo.reset();
        reports.reset();
        ::setpgid(0, 0);
        (void)RunTool({"sh",
                       "-c",
                       "exec 4<\"$2\" 3>\"$1\"; echo started >&3; read -r _ <&4; "
                       "echo finished >&3",
                       "sh",
                       report,
                       release},
                      Capture::kNone,
                      c.group);
        ::_exit(0);
    }
    char line[8] = {};
    pollfd started{reports.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, 10000), 1);
    ASSERT_EQ(::read(reports.get(), line, 8), 8);
    EXPECT_EQ(std::string(line, 8), "started\n");
    ASSERT_EQ(::kill(-caller, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    letGo.reset();
    EXPECT_EQ(readUntilClosed(reports.get(), std::chrono::seconds(10)),
              c.survivesGroupKill ? "finished\n" : "");
    std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Groups, ProcessGroupTest,
                         ::testing::Values(
                             //        name      group                  own?   survives?
                             GroupCase{"shared", ProcessGroup::kShared, false, false},
                             GroupCase{"own", ProcessGroup::kOwn, true, true}),
                         CaseName());

// --- the time limit ---------------------------------------------------------------------

struct LimitCase : NamedCase {
    std::string script;  // for sh -c; "echo $!" prints the last line: a process it started
    Capture capture;
    std::chrono::milliseconds limit;
    std::string error;
    std::string output;  // what came back, the pid line of a left-behind process excepted
};

class ToolLimitTest : public ::testing::TestWithParam<LimitCase> {
  protected:
    void TearDown() override { LimitToolRuns(std::nullopt); }
};

/// True once `pid` has ended (gone, or a zombie waiting for its new parent), within two seconds.
bool ended(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 40; ++i) {
        std::ifstream file(stat);
        std::string id, name, state;
        if (!(file >> id >> name >> state) || state == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_P(ToolLimitTest, ToolAndWhatItStartedEndWithinTheLimit) {
    const LimitCase& c = GetParam();
    LimitToolRuns(c.limit);
    ToolRun run = RunTool({"sh", "-c", c.script}, c.capture);
    EXPECT_EQ(run.error, c.error);
    std::string output = run.output;
    if (c.script.find("echo $!") != std::string::npos) {
        // What the tool started is killed with its group, whether the tool is gone or not.
        ASSERT_TRUE(output.ends_with("\n")) << output;
        size_t line = output.rfind('\n', output.size() - 2);
        line = line == std::string::npos ? 0 : line + 1;
        const pid_t heir = std::stoi(output.substr(line));
        output.resize(line);
        EXPECT_TRUE(ended(heir)) << heir;
    }
    EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Limits, ToolLimitTest,
                         ::testing::Values(
                             //        name, script, capture, limit, error, output
                             LimitCase{"ends in time",
                                       "echo done",
                                       Capture::kStdout,
                                       std::chrono::milliseconds(5000),
                                       "",
                                       "done\n"},
                             LimitCase{"fails in time",
                                       "echo partial; exit 3",
                                       Capture::kStdoutAndStderr,
                                       std::chrono::milliseconds(5000),
                                       "exit status 3",
                                       "partial\n"},
                             LimitCase{"silent, output not captured",
                                       "exec sleep 30",
                                       Capture::kNone,
                                       std::chrono::milliseconds(200),
                                       "sh did not finish within 200 ms",
                                       ""},
                             LimitCase{"what it wrote is kept",
                                       "echo partial; exec sleep 30",
                                       Capture::kStdout,
                                       std::chrono::milliseconds(200),
                                       "sh did not finish within 200 ms",
                                       "partial\n"},
                             LimitCase{"gone, its heir holds the pipe",
                                       "sleep 30 & echo $!",
                                       Capture::kStdout,
                                       std::chrono::milliseconds(300),
                                       "sh did not finish within 300 ms",
                                       ""},
                             LimitCase{"running, with a heir",
                                       "sleep 30 & echo $!; wait",
                                       Capture::kStdout,
                                       std::chrono::milliseconds(1000),
                                       "sh did not finish within 1 s",
                                       ""}),
                         CaseName());

// --- the search of PATH ------------------------------------------------------------------

constexpr uid_t kRoot = 0;
constexpr uid_t kUser = 1000;  // any owner but root

/// A directory of the search, with its tool (or what stands in its place).
struct PathCase : NamedCase {
    uid_t dirOwner;
    mode_t dirMode;
    enum Kind { kFile, kDirectory, kLinkIntoUserDir, kLinkToTrusted } kind;
    uid_t fileOwner;
    mode_t fileMode;
    bool acceptedAsRoot;  // under PathTrust::kRootOwned (the trusted tool, when a link to it)
    bool acceptedByAny;   // under PathTrust::kAnyOwner
};

/// Where every level from "/" down is root's alone, as a tool's must be for root (so not under
/// /tmp, which everyone may write).
constexpr const char* kScratch = "/run";

class PathSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
        struct stat info {};
        if (::stat(kScratch, &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0) {
            GTEST_SKIP() << kScratch << " is not root's alone";
        }
        std::string pattern = std::string(kScratch) + "/kestrun-path-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        trusted_ = makeDirectory("trusted", 0, 0755);
        makeTool(trusted_ + "/tool", 0, 0755);
    }
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    std::string makeDirectory(const std::string& name, uid_t owner, mode_t mode) {
        std::string path = root_ + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    static void makeTool(const std::string& path, uid_t owner, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string root_, trusted_;
};

class FindInPathTest : public PathSearch, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FindInPathTest, PassesOverWhatIsNotAcceptable) {
    const PathCase& c = GetParam();
    std::string planted = makeDirectory("planted", c.dirOwner, 0755);
    std::string tool = planted + "/tool";
    switch (c.kind) {
        case PathCase::kFile:
            makeTool(tool, c.fileOwner, c.fileMode);
            break;
        case PathCase::kDirectory:
            ASSERT_EQ(::mkdir(tool.c_str(), 0755), 0);
            break;
        case PathCase::kLinkIntoUserDir: {
            // A root-owned tool, but where the user may replace it.
            std::string userDir = makeDirectory("user", kUser, 0755);
            makeTool(userDir + "/tool", 0, 0755);
            ASSERT_EQ(::symlink((userDir + "/tool").c_str(), tool.c_str()), 0);
            break;
        }
        case PathCase::kLinkToTrusted:
            ASSERT_EQ(::symlink((trusted_ + "/tool").c_str(), tool.c_str()), 0);
            break;
    }
    ASSERT_EQ(::chmod(planted.c_str(), c.dirMode), 0);

    // The search goes on to the next entry past a candidate that is passed over.
    std::string path = planted + ":" + trusted_;
    // As root the real path is handed back: for a link, the trusted tool it leads to.
    std::string real = c.kind == PathCase::kLinkToTrusted ? trusted_ + "/tool" : tool;
    EXPECT_EQ(FindInPath("tool", path, PathTrust::kRootOwned),
              c.acceptedAsRoot ? real : trusted_ + "/tool");
    EXPECT_EQ(FindInPath("tool", path, PathTrust::kAnyOwner),
              c.acceptedByAny ? tool : trusted_ + "/tool");
    EXPECT_EQ(FindInPath("tool", planted, PathTrust::kRootOwned), c.acceptedAsRoot ? real : "");
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, FindInPathTest,
    ::testing::Values(
        //       name                  dir owner, mode  kind                     file owner, mode
        //                                                                       root?  any?
        PathCase{"root-owned tool", kRoot, 0755, PathCase::kFile, kRoot, 0755, true, true},
        PathCase{"user-owned directory", kUser, 0755, PathCase::kFile, kRoot, 0755, false, true},
        PathCase{
            "group-writable directory", kRoot, 0775, PathCase::kFile, kRoot, 0755, false, true},
        PathCase{"sticky world-writable directory",
                 kRoot,
                 01777,
                 PathCase::kFile,
                 kRoot,
                 0755,
                 false,
                 true},
        PathCase{"user-owned file", kRoot, 0755, PathCase::kFile, kUser, 0755, false, true},
        PathCase{"group-writable file", kRoot, 0755, PathCase::kFile, kRoot, 0775, false, true},
        PathCase{"world-writable file", kRoot, 0755, PathCase::kFile, kRoot, 0757, false, true},
        PathCase{"not executable", kRoot, 0755, PathCase::kFile, kRoot, 0644, false, false},
        PathCase{"a directory", kRoot, 0755, PathCase::kDirectory, kRoot, 0755, false, false},
        PathCase{"link into a user-owned directory",
                 kRoot,
                 0755,
                 PathCase::kLinkIntoUserDir,
                 kRoot,
                 0755,
                 false,
                 true},
        PathCase{"link to a trusted tool",
                 kRoot,
                 0755,
                 PathCase::kLinkToTrusted,
                 kRoot,
                 0755,
                 true,
                 true},
        // Its owner would choose which of root's files runs under the tool's name.
        PathCase{"link in a user-owned directory to a trusted tool",
                 kUser,
                 0755,
                 PathCase::kLinkToTrusted,
                 kRoot,
                 0755,
                 false,
                 true}),
    CaseName());

/// A directory above a root-owned PATH entry "<parent>/bin" holding a root-owned tool.
struct ParentCase : NamedCase {
    uid_t owner;
    mode_t mode;
    bool acceptedAsRoot;
};

class ParentOfEntryTest : public PathSearch, public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentOfEntryTest, EveryLevelFromTheTopIsRootsAlone) {
    // Whoever may write the parent may put another "bin" in its place at any time.
    const ParentCase& c = GetParam();
    std::string parent = makeDirectory("parent", c.owner, c.mode);
    ASSERT_EQ(::mkdir((parent + "/bin").c_str(), 0755), 0);
    makeTool(parent + "/bin/tool", 0, 0755);
    std::string path = parent + "/bin:" + trusted_;
    EXPECT_EQ(FindInPath("tool", path, PathTrust::kRootOwned),
              c.acceptedAsRoot ? parent + "/bin/tool" : trusted_ + "/tool");
    EXPECT_EQ(FindInPath("tool", path, PathTrust::kAnyOwner), parent + "/bin/tool");

    // The same through a root-owned link to the entry: what counts is where it leads.
    std::string link = makeDirectory("links", 0, 0755) + "/bin";
    ASSERT_EQ(::symlink((parent + "/bin").c_str(), link.c_str()), 0);
    EXPECT_EQ(FindInPath("tool", link + ":" + trusted_, PathTrust::kRootOwned),
              c.acceptedAsRoot ? parent + "/bin/tool" : trusted_ + "/tool");
}

INSTANTIATE_TEST_SUITE_P(Parents, ParentOfEntryTest,
                         ::testing::Values(
                             //         name                      owner  mode   root?
                             ParentCase{"root's alone", kRoot, 0755, true},
                             ParentCase{"user-owned", kUser, 0755, false},
                             ParentCase{"group-writable", kRoot, 0775, false},
                             ParentCase{"others-writable", kRoot, 0757, false},
                             ParentCase{"sticky, others-writable", kRoot, 01777, false}),
                         CaseName());

TEST_F(PathSearch, ToolStartedAtItsRealPathUnderTheNameAskedFor) {
    // A root-owned link to cat: the file started is the one found, and it sees the name it
    // was asked for as its argv[0].
    std::string bin = makeDirectory("bin", 0, 0755);
    ASSERT_EQ(::symlink("/usr/bin/cat", (bin + "/kestrun-cat").c_str()), 0);
    std::string saved = ::getenv("PATH");
    ::setenv("PATH", bin.c_str(), 1);
    ToolRun run = RunTool({"kestrun-cat", "/proc/self/cmdline"}, Capture::kStdout);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.output, std::string("kestrun-cat\0/proc/self/cmdline\0", 31));
}

TEST_F(PathSearch, EmptyAndRelativeEntriesAreNeverUsed) {
    // Each of these would find root_/tool or root_/bin/tool from the working directory.
    makeTool(root_ + "/tool", 0, 0755);
    makeDirectory("bin", 0, 0755);
    makeTool(root_ + "/bin/tool", 0, 0755);
    std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    for (PathTrust trust : {PathTrust::kRootOwned, PathTrust::kAnyOwner}) {
        EXPECT_EQ(FindInPath("tool", "", trust), "");
        EXPECT_EQ(FindInPath("tool", ":.:bin:./bin::", trust), "");
        EXPECT_EQ(FindInPath("tool", ".:" + trusted_ + "/", trust), trusted_ + "/tool");
    }
    std::filesystem::current_path(saved);
}

TEST_F(PathSearch, NothingAcceptableIsNotFound) {
    std::string user = makeDirectory("user", kUser, 0755);
    makeTool(user + "/kestrun-tool", kUser, 0755);
    std::string saved = ::getenv("PATH");
    ::setenv("PATH", (user + ":.").c_str(), 1);
    ToolRun run = RunTool({"kestrun-tool"}, Capture::kNone);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(run.error, "exec: \"kestrun-tool\": executable file not found in $PATH");
}

}  // namespace
}  // namespace kestrun
