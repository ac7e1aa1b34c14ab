#include "agent-installer/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kestrun
