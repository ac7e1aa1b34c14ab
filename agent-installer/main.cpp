// kestrun: installs the Tarvex agent package on a Mac, run once as root with key=value
// arguments. Exits 0 after a complete run and 2 after a fatal failure.

#include <exception>
#include <string>
#include <vector>

#include "agent-installer/args.h"
#include "agent-installer/config_file.h"
#include "agent-installer/installer/installer.h"
#include "common/fatal.h"
#include "common/output.h"
#include "netproxy/netproxy.h"

namespace kestrun {

/// Runs the installation stages in their fixed order; each completes or ends the run.
void runInstaller(const TextMap& argsMap) {
    netproxy::ProxySetEnvironment();
    createLogsFolder();
    saveConfigFile(argsMap);
    DownloadInstaller(argsMap);
    InstallAgent();
}

}  // namespace kestrun

int main(int argc, char** argv) {
    using namespace kestrun;
    try {
        const TextMap argsMap = BuildArgsMap(std::vector<std::string>(argv, argv + argc));
        if (std::string problem = ValidateArgsMap(argsMap); !problem.empty()) Fatal(problem);
        runInstaller(argsMap);
    } catch (const FatalError& failure) {
        ReportFatal(failure);
        return kFatalExitStatus;
    } catch (const std::exception& failure) {
        // Anything the code did not raise itself (such as running out of memory).
        ReportFatal(FatalError(failure.what(), "stack trace: unavailable\n"));
        return kFatalExitStatus;
    }
    return 0;
}
