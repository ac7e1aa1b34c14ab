#include "agent-installer/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

TEST(ConfigFileContentTest, OneLinePerEntryUnescaped) {
    EXPECT_EQ(ConfigFileContent({}), "");
    std::string content =
        ConfigFileContent({{"realm", "dev"}, {"orgid", "7"}, {"site", "main a b"}, {"nl", "a\nb"}});
    // Order of lines is not fixed; compare the set of lines.
    for (const char* line : {"realm dev\n", "orgid 7\n", "site main a b\n", "nl a\nb\n"}) {
        EXPECT_NE(content.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(content.size(), std::string("realm dev\norgid 7\nsite main a b\nnl a\nb\n").size());
}

class MakeDirectoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kestrun-mkdir-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(MakeDirectoriesTest, CreatesParentsWith0755AndAcceptsExisting) {
    mode_t old = ::umask(022);
    std::string target = (root_ / "a/b/c/").string();
    EXPECT_EQ(MakeDirectories(target), "");
    EXPECT_EQ(MakeDirectories(target), "");
    struct stat info {};
    ASSERT_EQ(::stat((root_ / "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ::umask(077);
    EXPECT_EQ(MakeDirectories((root_ / "masked").string()), "");
    ASSERT_EQ(::stat((root_ / "masked").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);  // the umask applies
    ::umask(old);
}

TEST_F(MakeDirectoriesTest, PlainFileInThePathIsAnError) {
    std::ofstream((root_ / "file").string()) << "x";
    std::string path = (root_ / "file").string();
    EXPECT_EQ(MakeDirectories(path + "/logs/"), "mkdir " + path + ": Not a directory");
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
};

TEST_F(ReplaceFileContentTest, CreatesWith0644UnderTheUmask) {
    mode_t old = ::umask(027);
    EXPECT_EQ(ReplaceFileContent(path(), "realm dev\n"), "");
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(path()), "realm dev\n");
}

TEST_F(ReplaceFileContentTest, ExistingFileIsTruncatedAndKeepsItsMode) {
    std::ofstream(path()) << std::string(500, 'x');
    ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
    EXPECT_EQ(ReplaceFileContent(path(), "orgid 7\n"), "");
    EXPECT_EQ(readFile(path()), "orgid 7\n");
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ReplaceFileContentTest, LinksAreNotFollowed) {
    // An existing target keeps its content; a missing one is not created.
    std::ofstream(target()) << "precious\n";
    ASSERT_EQ(::symlink(target().c_str(), path().c_str()), 0);
    EXPECT_EQ(ReplaceFileContent(path(), "realm dev\n"),
              "open " + path() + ": Too many levels of symbolic links");
    EXPECT_EQ(readFile(target()), "precious\n");

    ASSERT_EQ(::unlink(target().c_str()), 0);
    EXPECT_EQ(ReplaceFileContent(path(), "realm dev\n"),
              "open " + path() + ": Too many levels of symbolic links");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(ReplaceFileContentTest, FifoIsNeitherWaitedForNorWritten) {
    ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0);
    // No reader: opening for writing would block without O_NONBLOCK.
    EXPECT_EQ(ReplaceFileContent(path(), "realm dev\n"),
              "open " + path() + ": No such device or address");
    // A reader present: the open succeeds, and only the file type stops the write.
    int reader = ::open(path().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ReplaceFileContent(path(), "realm dev\n"), "open " + path() + ": not a regular file");
    char buffer[16];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing written, writer gone
    ::close(reader);
}

}  // namespace
}  // namespace kestrun
