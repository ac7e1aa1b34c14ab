// The macOS readers of proxy discovery: run the tools and parse what they print.

#include <string>
#include <vector>

#include "common/output.h"
#include "common/process.h"
#include "netproxy/netproxy.h"
#include "netproxy/parse.h"

namespace kestrun::netproxy {
namespace {

/// Writes one log line for an ifconfig failure, unless the device simply does not exist.
void logUnknownError(const std::string& output, const std::string& error) {
    if (output.find("does not exist") != std::string::npos) return;
    Log("error checking if network is connected: " + error + ": " + output);
}

/// True when `ifconfig <networkInterface>` succeeds and reports "status: active".
bool isConnectedNetworkInterface(const std::string& networkInterface) {
    ToolRun run = RunTool({"ifconfig", networkInterface}, Capture::kStdoutAndStderr);
    if (run.ok()) return run.output.find("status: active") != std::string::npos;
    logUnknownError(run.output, run.error);
    return false;
}

}  // namespace

std::vector<TextMap> ProxyGetNetworkInterfaces() {
    ToolRun run = RunTool({"networksetup", "-listnetworkserviceorder"}, Capture::kStdout);
    if (!run.ok()) return {};
    return ParseServiceListing(run.output);
}

std::vector<TextMap> ProxyGetAvailable() {
    std::vector<TextMap> protocolProxies;
    for (const TextMap& networkInterface : ProxyGetNetworkInterfaces()) {
        // networksetup takes the service name; the hardware port only stands in for it when
        // the listing gave no name.
        std::string service = ValueOrEmpty(networkInterface, kServiceNameKey);
        if (service.empty()) service = ValueOrEmpty(networkInterface, "Hardware Port");
        for (const NetworkProtocol& protocol : kNetworkProtocols) {
            ToolRun run = RunTool({"networksetup", protocol.Command, service}, Capture::kStdout);
            if (!run.ok()) continue;
            TextMap protocolProxy = ParseProxyQuery(run.output);
            protocolProxy["protocol"] = protocol.Protocol;
            protocolProxy["network_interface"] = ValueOrEmpty(networkInterface, "Device");
            protocolProxy["service"] = service;
            protocolProxy["service_disabled"] =
                ValueOrEmpty(networkInterface, kServiceDisabledKey) == "Yes" ? "Yes" : "No";
            protocolProxies.push_back(std::move(protocolProxy));
        }
    }
    return protocolProxies;
}

std::string ProxyGetCurrentNetworkInterface() {
    for (const TextMap& protocolProxy : ProxyGetAvailable()) {
        std::string device = ValueOrEmpty(protocolProxy, "network_interface");
        // A disabled service's device is still tested, as every record's is, but the Mac
        // does not use that service: its device being active does not make it the answer.
        if (isConnectedNetworkInterface(device) &&
            ValueOrEmpty(protocolProxy, "service_disabled") != "Yes") {
            return device;
        }
    }
    return {};
}

}  // namespace kestrun::netproxy
