#pragma once

// The tool runner: a child started without a shell, its output captured, its end waited for.

#include <chrono>
#include <functional>
#include <optional>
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

/// The process group a tool starts in.
enum class ProcessGroup {
    kShared,  ///< ours: a signal sent to our group reaches it too
    kOwn,     ///< a new one, led by the tool: a signal sent to our group does not reach it
};

struct [[nodiscard]] ToolRun {
    std::string output;  ///< captured text (also on failure: what the tool wrote)
    std::string error;   ///< empty on success; otherwise e.g. "exit status 1"
    bool ok() const { return error.empty(); }
};

/// The file a tool name without "/" stands for, from the first PATH entry in `searchPath`
/// (entries separated by ":") that holds an acceptable candidate "<entry>/<name>", or the empty
/// text. Empty and relative entries are never used: they would resolve against the working
/// directory. A candidate is a regular file executable by us. Under kRootOwned the entry's
/// directory must also be root's alone (owned by root, not writable by group or others), and
/// the candidate is resolved once (realpath): the resolved file and every directory from "/"
/// down to it must be root's alone, and the resolved path is what is handed back, to be
/// started as it is. Under kAnyOwner the candidate itself is handed back.
std::string FindInPath(const std::string& name, std::string_view searchPath, PathTrust trust);

/// The program's own name for a signal that ended a tool, the same on every system ("killed",
/// "terminated", "hangup", "interrupt", "abort trap", "segmentation fault", "bus error", "CPU
/// time limit exceeded"), or
/// "signal <number>" for any other. A failed run reads "signal: <name>".
std::string SignalName(int signal);

/// Runs argv[0] directly (no shell) and waits for it. A name without "/" is found through
/// the PATH of the process environment at this moment, with FindInPath (kRootOwned when we run
/// as root), and the file found is started with no second lookup; the tool still gets argv[0]
/// as its argv[0]. None acceptable is "executable file not found in $PATH". Standard input is the
/// null device and the child inherits the process environment, but no descriptor beyond 0, 1
/// and 2, no blocked signal and no ignored or caught signal; `group` says whether it shares our
/// process group. A tool that cannot be started, ends with a non-zero status or by a signal gives
/// a non-empty `error`.
ToolRun RunTool(const std::vector<std::string>& argv, Capture capture,
                ProcessGroup group = ProcessGroup::kShared);

/// What runs the tools, with RunTool's shape: code that starts a tool takes one (kRunTool
/// unless told otherwise) and passes it on, so tests can answer the tool runs themselves.
using ToolRunner = std::function<ToolRun(const std::vector<std::string>& argv, Capture capture,
                                         ProcessGroup group)>;

/// RunTool itself.
inline const ToolRunner kRunTool = [](const std::vector<std::string>& argv, Capture capture,
                                      ProcessGroup group) { return RunTool(argv, capture, group); };

/// Gives every later RunTool of this process a time limit (none: no limit, the default). A
/// limited tool starts in a process group of its own, whatever its ProcessGroup says; once the
/// limit has passed that whole group is killed (SIGKILL), and the run's error reads
/// "<argv[0]> did not finish within <limit>" ("10 s", or "250 ms" below a second).
void LimitToolRuns(std::optional<std::chrono::milliseconds> limit);

}  // namespace kestrun
