// kestrun: installs the Tarvex agent package on a Mac, run once as root with key=value
// arguments. Exits 0 after a complete run and 2 after a fatal failure.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "agent-installer/args.h"
#include "agent-installer/config_file.h"
#include "agent-installer/installer/installer.h"
#include "agent-installer/installer/proxy_auto_config.h"
#include "common/fatal.h"
#include "common/output.h"
#include "common/startup.h"
#include "http/proxy_env.h"
#include "netproxy/netproxy.h"

namespace kestrun {

/// Runs the installation stages in their fixed order; each completes or ends the run.
void runInstaller(const TextMap& argsMap) {
    const netproxy::ProxyDiscovery discovery = netproxy::ProxySetEnvironment();
    // Read once, now that discovery has exported its variables, for every request of the run
    // (the package installer inherits the variables themselves).
    ProxyEnvironment proxies = ProxyEnvironmentAfterExport(discovery, netproxy::kGetenv);
    // Where neither names a proxy, the Mac's PAC script may; nothing is exported for it.
    if (std::shared_ptr<RunPac> pac = RunPac::SetUp(discovery, proxies)) {
        proxies.pac = [pac](const std::string& url, const std::string& host) {
            return pac->Find(url, host);
        };
    }
    createLogsFolder();
    saveConfigFile(argsMap);
    const TextMap versionInfo = getAgentLatestVersion(argsMap, proxies);
    const std::string packagePath =
        DownloadInstaller(ValueOrEmpty(versionInfo, "agenturl"), proxies);
    InstallAgent(packagePath);
}

}  // namespace kestrun

int main(int argc, char** argv) {
    using namespace kestrun;
    PrepareProcessState(kFatalExitStatus, "kestrun");
    try {
        const TextMap argsMap = BuildArgsMap(std::vector<std::string>(argv, argv + argc));
        if (std::string error = ValidateArgsMap(argsMap); !error.empty()) Fatal(error);
        runInstaller(argsMap);
    } catch (const FatalError& fatal) {
        ReportFatal(fatal);
        return kFatalExitStatus;
    } catch (const std::exception& other) {
        // Anything the code did not raise itself (such as running out of memory).
        ReportFatal(FatalError(other.what(), "stack trace: unavailable\n"));
        return kFatalExitStatus;
    }
    return 0;
}
