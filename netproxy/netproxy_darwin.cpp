// The macOS readers of proxy discovery: run the tools and parse what they print.

#include <string>
#include <vector>

#include "common/output.h"
#include "netproxy/netproxy.h"
#include "netproxy/parse.h"
#include "netproxy/scutil.h"

namespace kestrun::netproxy {
namespace {

/// Writes one log line for an ifconfig failure, unless the device simply does not exist.
void logUnknownError(const std::string& output, const std::string& error) {
    if (output.find("does not exist") != std::string::npos) return;
    LogToolOutput("error checking if network is connected: " + error + ": ", output);
}

/// True when `ifconfig <device>` succeeds and reports "status: active"; then `*addresses` gets
/// the addresses it printed.
bool isConnectedNetworkInterface(const std::string& device, const ToolRunner& runTool,
                                 std::vector<std::string>* addresses) {
    ToolRun run = runTool({"ifconfig", device}, Capture::kStdoutAndStderr, ProcessGroup::kShared);
    if (run.ok()) {
        if (run.output.find("status: active") == std::string::npos) return false;
        *addresses = ParseInterfaceAddresses(run.output);
        return true;
    }
    logUnknownError(run.output, run.error);
    return false;
}

}  // namespace

ActiveDevice ProxyGetCurrentNetworkInterface(const ToolRunner& runTool) {
    for (const ProxySetting& setting : ProxyGetAvailable(runTool)) {
        // A disabled service's device is still tested, as every setting's is, but the Mac
        // does not use that service: its device being active does not make it the answer.
        std::vector<std::string> addresses;
        if (isConnectedNetworkInterface(setting.device, runTool, &addresses) && !setting.disabled) {
            return {setting.device, std::move(addresses)};
        }
    }
    return {};
}

ScutilProxy ProxyGetScutil(const ToolRunner& runTool) {
    ToolRun run = runTool({"/usr/sbin/scutil", "--proxy"}, Capture::kStdout, ProcessGroup::kShared);
    if (!run.ok()) return {};
    return ParseScutilProxy(run.output);
}

std::vector<ServiceRecord> ProxyGetNetworkInterfaces(const ToolRunner& runTool) {
    ToolRun run = runTool({"networksetup", "-listnetworkserviceorder"}, Capture::kStdout,
                          ProcessGroup::kShared);
    if (!run.ok()) return {};
    return ParseServiceListing(run.output);
}

std::vector<ProxySetting> ProxyGetSettings(const std::vector<ServiceRecord>& services,
                                           const ToolRunner& runTool) {
    std::vector<ProxySetting> settings;
    for (const ServiceRecord& service : services) {
        // networksetup takes the service name; the hardware port only stands in for it when
        // the listing gave no name.
        const std::string& name = service.service.empty() ? service.hardwarePort : service.service;
        for (const NetworkProtocol& protocol : kNetworkProtocols) {
            ToolRun run = runTool({"networksetup", protocol.Command, name}, Capture::kStdout,
                                  ProcessGroup::kShared);
            if (!run.ok()) continue;
            ProxySetting setting = ParseProxyQuery(run.output);
            setting.service = name;
            setting.protocol = protocol.Protocol;
            setting.device = service.device;
            setting.disabled = service.disabled;
            settings.push_back(std::move(setting));
        }
    }
    return settings;
}

std::vector<ProxySetting> ProxyGetAvailable(const ToolRunner& runTool) {
    return ProxyGetSettings(ProxyGetNetworkInterfaces(runTool), runTool);
}

}  // namespace kestrun::netproxy
