#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/file_util.h"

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

/// The file a tool name without "/" stands for: "<entry>/<name>" for the first PATH entry in
/// `searchPath` (entries separated by ":") that holds an acceptable candidate, or the empty
/// text. Empty and relative entries are never used: they would resolve against the working
/// directory. A candidate is a regular file executable by us; under kRootOwned the file, its
/// directory and (for a symbolic link) the directory of the file it resolves to must also be
/// owned by root and not writable by group or others.
std::string FindInPath(const std::string& name, std::string_view searchPath, PathTrust trust);

/// Runs argv[0] directly (no shell) and waits for it. A name without "/" is found through
/// the PATH of the process environment at this moment, with FindInPath (kRootOwned when we run
/// as root); none acceptable is "executable file not found in $PATH". Standard input is the
/// null device and the child inherits the process environment, but no descriptor beyond 0, 1
/// and 2, no blocked signal and no ignored or caught signal. A tool that cannot be started,
/// ends with a non-zero status or by a signal gives a non-empty `error`.
ToolRun RunTool(const std::vector<std::string>& argv, Capture capture);

}  // namespace kestrun
