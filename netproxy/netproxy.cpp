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

}  // namespace

std::string ProxyAddress(std::string_view server, std::string_view port) {
    const std::string host(server);
    in6_addr address;
    // A zone ("fe80::1%en0") is left as it is: the proxy rules read no zone, bracketed
    // ("%25en0") or not, so the value means no proxy either way.
    const bool ipv6 = inet_pton(AF_INET6, host.c_str(), &address) == 1;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::string(port);
}

ProxyDiscovery ProxyGetCurrent(const ToolRunner& runTool) {
    ProxyDiscovery found;
    // The active device first: its tool runs come before those of the settings read next.
    ActiveDevice active = ProxyGetCurrentNetworkInterface(runTool);
    found.activeDevice = std::move(active.device);
    found.activeAddresses = std::move(active.addresses);
    found.services = ProxyGetNetworkInterfaces(runTool);
    found.available = ProxyGetSettings(found.services, runTool);
    found.current = ChooseService(found.available, found.activeDevice);
    return found;
}

std::vector<ProxySetting> ProxyGetCurrentlyEnabled(const std::vector<ProxySetting>& current) {
    std::vector<ProxySetting> enabled;
    for (const ProxySetting& setting : current) {
        if (setting.enabled == "Yes") enabled.push_back(setting);
    }
    return enabled;
}

TextMap ProxyGetEnvironmentVariables(const std::vector<ProxySetting>& current,
                                     const EnvironmentLookup& environment) {
    TextMap variables;
    for (const ProxySetting& setting : ProxyGetCurrentlyEnabled(current)) {
        std::string name = setting.protocol + "_proxy";
        const char* existing = environment(name.c_str());
        variables[name] = existing != nullptr && *existing != '\0'
                              ? std::string(existing)
                              : ProxyAddress(setting.server, setting.port);
    }
    return variables;
}

ProxyDiscovery DiscoverProxies(const ToolRunner& runTool) {
    ProxyDiscovery found = ProxyGetCurrent(runTool);
    found.variables = ProxyGetEnvironmentVariables(found.current);
    return found;
}

ProxyDiscovery ProxySetEnvironment(const ToolRunner& runTool) {
    ProxyDiscovery found = DiscoverProxies(runTool);
    Log("Setting Proxy Environment Variables: " + RenderVariables(found.variables));
    setEnvironmentVariables(found.variables);
    return found;
}

}  // namespace kestrun::netproxy
