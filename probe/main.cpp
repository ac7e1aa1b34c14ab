// kestrun-probe: what kestrun would find and do on this Mac, found without installing,
// writing or exporting anything. Exits 0 when nothing found would stop or slow a run, 1 when
// something would (listed under "problems"), 2 when the probe itself could not run.

#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "common/output.h"
#include "common/process.h"
#include "common/startup.h"
#include "common/text.h"
#include "probe/command_line.h"
#include "probe/render.h"
#include "probe/report.h"

namespace {

constexpr int kProblemsFound = 1;
constexpr int kCouldNotRun = 2;
/// How long any one tool run (networksetup, ifconfig, pkgutil) may take: they answer in well
/// under a second, and the probe, unlike a run, is often started with no time limit around it.
constexpr std::chrono::seconds kToolTimeLimit{10};

/// Writes `text` to standard output; false when it could not be written whole.
bool writeStdout(const std::string& text) {
    return kestrun::WriteAll(STDOUT_FILENO, text, "standard output").empty();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrun;
    using namespace kestrun::probe;
    PrepareProcessState(kCouldNotRun, "kestrun-probe");
    LimitToolRuns(kToolTimeLimit);
    try {
        const CommandLine line = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
        if (!line.error.empty()) {
            WriteStderr("kestrun-probe: " + EscapeControlBytes(line.error) + "\n" + kUsage);
            return kCouldNotRun;
        }
        if (line.help) return writeStdout(kUsage) ? 0 : kCouldNotRun;
        const Report report = RunProbe(line.request);
        const std::string shown = line.form == Form::kJson      ? RenderJson(report)
                                  : line.form == Form::kSummary ? RenderSummary(report)
                                                                : RenderText(report);
        if (!writeStdout(shown)) {
            return kCouldNotRun;
        }
        return ExitStatus(report) == 0 ? 0 : kProblemsFound;
    } catch (const std::exception& failure) {
        WriteStderr(std::string("kestrun-probe: ") + EscapeControlBytes(failure.what()) + "\n");
        return kCouldNotRun;
    }
}
