#pragma once

#include <string>
#include <vector>

namespace kestrun {

/// What a tool's run hands back to the caller.
enum class Capture {
    kNone,             ///< standard output and standard error go to the null device
    kStdout,           ///< standard output only; standard error goes to the null device
    kStdoutAndStderr,  ///< both, interleaved in the order written (one pipe)
};

struct ToolRun {
    std::string output;  ///< captured text (also on failure: what the tool wrote)
    std::string error;   ///< empty on success; otherwise e.g. "exit status 1"
    bool ok() const { return error.empty(); }
};

/// Runs argv[0] directly (no shell) and waits for it. A name without "/" is found through
/// the PATH of the process environment at this moment. Standard input is the null device and
/// the child inherits the process environment. A tool that cannot be started, ends with a
/// non-zero status or by a signal gives a non-empty `error`.
ToolRun RunTool(const std::vector<std::string>& argv, Capture capture);

}  // namespace kestrun
