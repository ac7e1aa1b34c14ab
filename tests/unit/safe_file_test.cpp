#include "common/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

class MakeDirectoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kestrun-mkdir-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    /// OpenDirectoryBelow(root_, below)'s error text.
    std::string walk(std::string_view below, PathTrust trust = PathTrust::kAnyOwner) const {
        OpenedDirectory opened = OpenDirectoryBelow(root_.string(), below, trust);
        EXPECT_EQ(static_cast<bool>(opened.fd), opened.error.empty()) << opened.error;
        return opened.error;
    }
    std::filesystem::path root_;
};

TEST_F(MakeDirectoriesTest, CreatesParentsWith0755AndAcceptsExisting) {
    mode_t old = ::umask(022);
    EXPECT_EQ(walk("a/b/c/"), "");
    EXPECT_EQ(walk("a/b/c/"), "");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ::umask(077);
    EXPECT_EQ(walk("masked"), "");
    ASSERT_EQ(::stat((root_ / "masked").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);  // the umask applies
    ::umask(old);
}

TEST_F(MakeDirectoriesTest, PlainFileInThePathIsAnError) {
    std::ofstream((root_ / "file").string()) << "x";
    std::string path = (root_ / "file").string();
    EXPECT_EQ(walk("file/logs/"), "mkdir " + path + ": Not a directory");
}

constexpr uid_t kOtherOwner = 1000;  // any owner but root

/// What stands at the level "a" of the walk "a/b" before it starts.
struct LevelCase : NamedCase {
    enum Kind { kDirectory, kLinkToDirectory, kDanglingLink } kind;
    uid_t owner;
    mode_t mode;
    const char* asRoot;  // the error under PathTrust::kRootOwned after "<root>/a: "
    const char* byAny;   // ... under PathTrust::kAnyOwner; "" for none
};

class LevelTest : public MakeDirectoriesTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, WalkStopsAtALevelItMayNotUse) {
    const LevelCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
    std::filesystem::path level = root_ / "a", target = root_ / "target";
    switch (c.kind) {
        case LevelCase::kDirectory:
            ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
            ASSERT_EQ(::chown(level.c_str(), c.owner, 0), 0);
            ASSERT_EQ(::chmod(level.c_str(), c.mode), 0);
            break;
        case LevelCase::kLinkToDirectory:
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
            ASSERT_EQ(::symlink(target.c_str(), level.c_str()), 0);
            break;
        case LevelCase::kDanglingLink:
            ASSERT_EQ(::symlink(target.c_str(), level.c_str()), 0);
            break;
    }
    for (auto [trust, expected] :
         {std::pair{PathTrust::kRootOwned, c.asRoot}, std::pair{PathTrust::kAnyOwner, c.byAny}}) {
        std::string error = walk("a/b", trust);
        if (*expected == '\0') {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, "open " + level.string() + ": " + expected);
            EXPECT_FALSE(std::filesystem::exists(level / "b"));  // nothing made in or below it
        }
    }
    // A link's target is never created nor written into.
    if (c.kind == LevelCase::kDanglingLink) {
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    if (c.kind == LevelCase::kLinkToDirectory) {
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTest,
    ::testing::Values(
        //        name                 what stands at "a"  owner  mode
        //                             as root ...                   by any ...
        LevelCase{"root's alone", LevelCase::kDirectory, 0, 0755, "", ""},
        LevelCase{"link to a directory",
                  LevelCase::kLinkToDirectory,
                  0,
                  0,
                  "is a symbolic link",
                  "is a symbolic link"},
        LevelCase{"dangling link",
                  LevelCase::kDanglingLink,
                  0,
                  0,
                  "is a symbolic link",
                  "is a symbolic link"},
        LevelCase{"user-owned", LevelCase::kDirectory, kOtherOwner, 0755, "not owned by root", ""},
        LevelCase{
            "group-writable", LevelCase::kDirectory, 0, 0775, "writable by group or others", ""},
        LevelCase{"sticky, others-writable",
                  LevelCase::kDirectory,
                  0,
                  01777,
                  "writable by group or others",
                  ""}),
    CaseName());

// The probe's walk: the same checks and errors as the walk that creates, and nothing created.
TEST_F(MakeDirectoriesTest, CheckFindsWhatTheWalkWouldMeetAndCreatesNothing) {
    ASSERT_EQ(::mkdir((root_ / "a").c_str(), 0755), 0);
    DirectoryCheck missing = CheckDirectoryBelow(root_.string(), "a/b/c", PathTrust::kAnyOwner);
    EXPECT_EQ(missing.error, "");
    EXPECT_EQ(missing.missing, (root_ / "a/b").string());
    EXPECT_FALSE(std::filesystem::exists(root_ / "a/b"));

    DirectoryCheck existing = CheckDirectoryBelow(root_.string(), "a", PathTrust::kAnyOwner);
    EXPECT_EQ(existing.error + existing.missing + existing.notWritable, "");

    ASSERT_EQ(::symlink((root_ / "a").c_str(), (root_ / "link").c_str()), 0);
    std::ofstream((root_ / "file").string()) << "x";
    for (std::string_view below : {"link/b", "file/b"}) {
        DirectoryCheck refused = CheckDirectoryBelow(root_.string(), below, PathTrust::kAnyOwner);
        EXPECT_EQ(refused.error, walk(below)) << below;
        EXPECT_NE(refused.error, "") << below;
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod((root_ / "a").c_str(), 0775), 0);
        EXPECT_EQ(CheckDirectoryBelow(root_.string(), "a/b", PathTrust::kRootOwned).error,
                  "open " + (root_ / "a").string() + ": writable by group or others");
    }
}

TEST_F(MakeDirectoriesTest, CheckNamesTheLevelThisProcessCouldNotCreate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    ASSERT_EQ(::mkdir((root_ / "a").c_str(), 0755), 0);
    // A child as another user: what it may do is what a run as that user may do.
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        DirectoryCheck denied = CheckDirectoryBelow(root_.string(), "a/b", PathTrust::kAnyOwner);
        DirectoryCheck full = CheckDirectoryBelow(root_.string(), "a", PathTrust::kAnyOwner);
        bool right = denied.error == "mkdir " + (root_ / "a/b").string() + ": Permission denied" &&
                     full.error.empty() && full.notWritable == "Permission denied";
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ReplaceFileContentTest : public MakeDirectoriesTest {
  protected:
    std::string path() const { return (root_ / "config").string(); }
    std::string target() const { return (root_ / "target").string(); }
    /// ReplaceFileContent on path(), through the directory root_.
    std::string replace(std::string_view content) const {
        UniqueFd directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(directory);
        return ReplaceFileContent(directory.get(), "config", path(), content);
    }
    /// The names in root_, sorted: a temporary file left behind shows here.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ReplaceFileContentTest, CreatesWith0644UnderTheUmask) {
    mode_t old = ::umask(027);
    EXPECT_EQ(replace("realm dev\n"), "");
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(path()), "realm dev\n");
}

TEST_F(ReplaceFileContentTest, ExistingFileGetsExactlyTheNewContentAndKeepsOwnerAndMode) {
    std::ofstream(path()) << std::string(500, 'x');
    ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;  // only root can give the file away
    if (root) {
        ASSERT_EQ(::chown(path().c_str(), kOtherOwner, 20), 0);
    }
    mode_t old = ::umask(077);  // the umask is for new files only
    EXPECT_EQ(replace("orgid 7\n"), "");
    ::umask(old);
    EXPECT_EQ(readFile(path()), "orgid 7\n");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(std::pair(info.st_uid, info.st_gid), std::pair(kOtherOwner, gid_t{20}));
    }
    EXPECT_EQ(names(), std::vector<std::string>{"config"});
}

TEST_F(ReplaceFileContentTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // A write that stops short (a full volume; here a file size limit) changes nothing.
    std::ofstream(path()) << "realm dev\n";
    struct sigaction ignore {};
    struct sigaction savedAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &savedAction), 0);  // write fails with EFBIG instead
    struct rlimit savedLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
    struct rlimit small = savedLimit;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error = replace(std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &savedLimit);
    ::sigaction(SIGXFSZ, &savedAction, nullptr);

    // The error names the temporary file: "write <path>.XXXXXX: File too large".
    const std::string prefix = "write " + path() + ".", suffix = ": File too large";
    EXPECT_TRUE(error.starts_with(prefix) && error.ends_with(suffix) &&
                error.size() == prefix.size() + 6 + suffix.size())
        << error;
    EXPECT_EQ(readFile(path()), "realm dev\n");
    EXPECT_EQ(names(), std::vector<std::string>{"config"});
}

TEST_F(ReplaceFileContentTest, LinksAreNotFollowed) {
    // An existing target keeps its content; a missing one is not created.
    std::ofstream(target()) << "precious\n";
    ASSERT_EQ(::symlink(target().c_str(), path().c_str()), 0);
    EXPECT_EQ(replace("realm dev\n"), "open " + path() + ": Too many levels of symbolic links");
    EXPECT_EQ(readFile(target()), "precious\n");

    ASSERT_EQ(::unlink(target().c_str()), 0);
    EXPECT_EQ(replace("realm dev\n"), "open " + path() + ": Too many levels of symbolic links");
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_EQ(names(), std::vector<std::string>{"config"});
}

TEST_F(ReplaceFileContentTest, HardLinkKeepsTheOldContentAndTheNameGetsAFileOfItsOwn) {
    // The other name may be any file on the volume, or a user's link to this one: it keeps
    // the old content and mode, and the name gets a new file with one link and that mode.
    std::ofstream(target()) << "precious\n";
    ASSERT_EQ(::chmod(target().c_str(), 0600), 0);
    ASSERT_EQ(::link(target().c_str(), path().c_str()), 0);
    EXPECT_EQ(replace("realm dev\n"), "");
    EXPECT_EQ(readFile(target()), "precious\n");
    EXPECT_EQ(readFile(path()), "realm dev\n");
    struct stat other {};
    struct stat named {};
    ASSERT_EQ(::stat(target().c_str(), &other), 0);
    ASSERT_EQ(::stat(path().c_str(), &named), 0);
    EXPECT_NE(named.st_ino, other.st_ino);
    EXPECT_EQ(std::pair(named.st_nlink, other.st_nlink), std::pair(nlink_t{1}, nlink_t{1}));
    EXPECT_EQ(std::pair(named.st_mode & 07777, other.st_mode & 07777), std::pair(0600u, 0600u));
    EXPECT_EQ(names(), (std::vector<std::string>{"config", "target"}));
}

TEST_F(ReplaceFileContentTest, FifoIsNeitherWaitedForNorWritten) {
    ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0);
    // No reader: opening for writing would block without O_NONBLOCK.
    EXPECT_EQ(replace("realm dev\n"), "open " + path() + ": No such device or address");
    // A reader present: the open succeeds, and only the file type stops the write.
    int reader = ::open(path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(replace("realm dev\n"), "open " + path() + ": not a regular file");
    char buffer[16];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing written, writer gone
    ::close(reader);
}

TEST_F(ReplaceFileContentTest, SignalMaskIsAsItWasAfterwards) {
    // The signals that end a run are held back only while the new file has a name of its own.
    sigset_t usr1, before, after;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    EXPECT_EQ(replace("realm dev\n"), "");
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    for (int ending : {SIGTERM, SIGINT, SIGHUP})
        EXPECT_FALSE(sigismember(&after, ending)) << ending;
}

/// What FindReplacementLeftovers lists among the entries of a directory, and what
/// RemoveReplacementLeftovers then leaves.
TEST_F(ReplaceFileContentTest, LeftoversAreRegularFilesOfOursWithTheNameAndNoLock) {
    auto make = [this](const std::string& name) {
        std::ofstream((root_ / name).string()) << "realm dev\n";
    };
    make("config.AbC123");  // leftovers
    make("config.000000");
    make("config.AbC12");  // the name is not one the replacement makes
    make("config.AbC1234");
    make("config.AbC_23");
    make("config.Ab\xc3\xa9" "12");  // six bytes, not six letters or digits
    make("configx.AbC123");
    make("config.AbC123~");
    make("target");
    ASSERT_EQ(::symlink((root_ / "target").c_str(), (root_ / "config.LnK123").c_str()), 0);
    ASSERT_EQ(::mkdir((root_ / "config.DiR123").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((root_ / "config.FiF123").c_str(), 0644), 0);
    make("config.LoK123");  // a replacement under way holds its lock
    UniqueFd locked(::open((root_ / "config.LoK123").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locked.get(), LOCK_EX), 0);
    std::vector<std::string> ours = {"config.000000", "config.AbC123"};
    if (::geteuid() == 0) {  // only root can give a file away
        make("config.UsR123");
        ASSERT_EQ(::chown((root_ / "config.UsR123").c_str(), kOtherOwner, 20), 0);
    }
    const std::vector<std::string> before = names();

    UniqueFd directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Leftovers found = FindReplacementLeftovers(directory.get(), "config", root_.string());
    std::sort(found.names.begin(), found.names.end());
    EXPECT_EQ(found.names, ours);
    EXPECT_EQ(found.error, "");
    EXPECT_EQ(names(), before);  // listing them changes nothing

    Leftovers removed = RemoveReplacementLeftovers(directory.get(), "config", root_.string());
    std::sort(removed.names.begin(), removed.names.end());
    EXPECT_EQ(removed.names, ours);
    EXPECT_EQ(removed.error, "");
    std::vector<std::string> rest;
    std::set_difference(
        before.begin(), before.end(), ours.begin(), ours.end(), std::back_inserter(rest));
    EXPECT_EQ(names(), rest);
    EXPECT_EQ(readFile((root_ / "target").string()), "realm dev\n");

    // Once the replacement under way is done with it, it is a leftover too.
    locked.reset();
    found = FindReplacementLeftovers(directory.get(), "config", root_.string());
    EXPECT_EQ(found.names, std::vector<std::string>{"config.LoK123"});
}

TEST(LeftoversTest, UnreadableDirectoryIsAnError) {
    Leftovers found = FindReplacementLeftovers(-1, "config", "/nowhere");
    EXPECT_EQ(found.error, "open /nowhere: Bad file descriptor");
    EXPECT_EQ(found.names, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun
