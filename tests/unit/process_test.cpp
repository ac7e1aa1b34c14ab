#include "common/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
    EXPECT_EQ(run.error, "signal: Killed");
}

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

}  // namespace
}  // namespace kestrun
