// Proxy discovery: selection and export of the active service's proxies.

#include "netproxy/netproxy.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/output.h"
#include "netproxy/choose.h"
#include "netproxy/parse.h"

namespace kestrun::netproxy {
namespace {

/// Sets each variable in the process environment, overwriting; failures are ignored.
void setEnvironmentVariables(const TextMap& variables) {
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
}

/// The settings whose `enabled` is exactly "Yes".
std::vector<ProxySetting> enabledOnly(std::vector<ProxySetting> settings) {
    std::vector<ProxySetting> enabled;
    for (ProxySetting& setting : settings) {
        if (setting.enabled == "Yes") enabled.push_back(std::move(setting));
    }
    return enabled;
}

/// The variables of the enabled settings; one set to a non-empty value in the environment
/// keeps that value.
TextMap variablesOf(const std::vector<ProxySetting>& enabled) {
    TextMap variables;
    for (const ProxySetting& setting : enabled) {
        std::string name = setting.protocol + "_proxy";
        const char* existing = getenv(name.c_str());
        variables[name] = existing != nullptr && *existing != '\0'
                              ? std::string(existing)
                              : ProxyAddress(setting.server, setting.port);
    }
    return variables;
}

}  // namespace

std::string ProxyAddress(std::string_view server, std::string_view port) {
    const std::string host(server);
    in6_addr address;
    // A zone ("fe80::1%en0") is left as it is: the proxy rules read no zone, bracketed
    // ("%25en0") or not, so the value means no proxy either way.
    const bool ipv6 = inet_pton(AF_INET6, host.c_str(), &address) == 1;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::string(port);
}

std::vector<ProxySetting> ProxyGetCurrent(const ToolRunner& runTool) {
    // The active device first: its tool runs come before those of the settings read next.
    const std::string activeDevice = ProxyGetCurrentNetworkInterface(runTool);
    return ChooseService(ProxyGetAvailable(runTool), activeDevice);
}

std::vector<ProxySetting> ProxyGetCurrentlyEnabled(const ToolRunner& runTool) {
    return enabledOnly(ProxyGetCurrent(runTool));
}

ProxyDiscovery DiscoverProxies(const ToolRunner& runTool) {
    ProxyDiscovery found;
    // The order of ProxyGetCurrent's tool runs.
    ActiveDevice active = ProxyGetActiveDevice(runTool);
    found.activeDevice = std::move(active.device);
    found.activeAddresses = std::move(active.addresses);
    found.available = ProxyGetAvailable(runTool);
    found.current = ChooseService(found.available, found.activeDevice);
    found.variables = variablesOf(enabledOnly(found.current));
    return found;
}

TextMap ProxyGetEnvironmentVariables(const ToolRunner& runTool) {
    return DiscoverProxies(runTool).variables;
}

ProxyDiscovery ProxySetEnvironment(const ToolRunner& runTool) {
    ProxyDiscovery found = DiscoverProxies(runTool);
    Log("Setting Proxy Environment Variables: " + RenderVariables(found.variables));
    setEnvironmentVariables(found.variables);
    return found;
}

}  // namespace kestrun::netproxy
