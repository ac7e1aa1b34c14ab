#pragma once

// Proxy discovery: reads the Mac's network services and their proxy settings with
// `networksetup` and `ifconfig`, and exports the active service's enabled proxies as
// https_proxy / http_proxy. Tool failures only shorten the results; nothing here ends the run.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/text_map.h"
#include "netproxy/records.h"
#include "netproxy/scutil.h"

namespace kestrun::netproxy {

/// A proxy protocol and the `networksetup` option that prints its setting for one service.
struct NetworkProtocol {
    std::string Protocol;  ///< the protocol name; "<Protocol>_proxy" is its variable
    std::string Command;   ///< the networksetup option
};

/// Always used in this order: https before http.
inline const std::array<NetworkProtocol, 2> kNetworkProtocols = {{
    {"https", "-getsecurewebproxy"},
    {"http", "-getwebproxy"},
}};

/// What runs the tools, with RunTool's shape: every function below takes one and passes it
/// on, kRunTool unless told otherwise, so tests can answer the tool runs themselves.
using ToolRunner = std::function<ToolRun(const std::vector<std::string>& argv, Capture capture)>;

/// RunTool, the tools in kestrun's own process group.
inline const ToolRunner kRunTool = [](const std::vector<std::string>& argv, Capture capture) {
    return RunTool(argv, capture);
};

// Readers (netproxy_darwin.cpp). Every call reruns every tool it needs.

/// The service records (not devices, despite the name) of
/// `networksetup -listnetworkserviceorder`, in service order; empty when the tool cannot run
/// or fails.
std::vector<ServiceRecord> ProxyGetNetworkInterfaces(const ToolRunner& runTool = kRunTool);

/// One proxy setting per service and protocol whose query succeeded, in service order and https
/// before http. A service is queried under its name (its hardware port when the listing gave
/// none), which becomes the setting's `service`; a disabled service is queried like the others.
std::vector<ProxySetting> ProxyGetAvailable(const ToolRunner& runTool = kRunTool);

/// The device of the first proxy setting of an enabled service whose device `ifconfig`
/// reports active; empty when none is. Every setting's device is tested in turn until then, a
/// disabled service's too. An `ifconfig` failure other than "does not exist" is logged.
std::string ProxyGetCurrentNetworkInterface(const ToolRunner& runTool = kRunTool);

/// The active device and the addresses `ifconfig` printed for it.
struct ActiveDevice {
    std::string device;                  ///< empty when none is active
    std::vector<std::string> addresses;  ///< its inet and inet6 addresses, in printed order
};

/// ProxyGetCurrentNetworkInterface's device, with its addresses.
ActiveDevice ProxyGetActiveDevice(const ToolRunner& runTool = kRunTool);

/// `/usr/sbin/scutil --proxy` (by its absolute path) read by ParseScutilProxy; nothing (`read`
/// false) when the tool is missing, fails or prints something else.
ScutilProxy ProxyGetScutil(const ToolRunner& runTool = kRunTool);

// Selection and export (netproxy.cpp).

/// The proxy settings, read afresh, of the first enabled service on the active device (on the
/// empty device when none is active); a later service on that device adds nothing.
std::vector<ProxySetting> ProxyGetCurrent(const ToolRunner& runTool = kRunTool);

/// The settings of ProxyGetCurrent() whose `enabled` is exactly "Yes".
std::vector<ProxySetting> ProxyGetCurrentlyEnabled(const ToolRunner& runTool = kRunTool);

/// The exported proxy address of a setting's `server` and `port`: "server:port", with an
/// IPv6 literal in brackets ("[fd00::1]:3128") so that the address can be read back. A host
/// name, an IPv4 address and anything that is no plain IPv6 literal (one already bracketed,
/// one with a zone such as "fe80::1%en0") are written as given.
std::string ProxyAddress(std::string_view server, std::string_view port);

/// Everything one discovery found, from the tool runs of ProxyGetCurrent().
struct ProxyDiscovery {
    std::string activeDevice;                  ///< ProxyGetCurrentNetworkInterface(); empty: none
    std::vector<std::string> activeAddresses;  ///< what ifconfig printed for it (ActiveDevice)
    std::vector<ProxySetting> available;       ///< ProxyGetAvailable(), read after the device
    std::vector<ProxySetting> current;         ///< the chosen service's settings (ChooseService)
    TextMap variables;                         ///< what ProxyGetEnvironmentVariables() gives
};

/// Runs the discovery of ProxyGetEnvironmentVariables() and keeps what each step found.
ProxyDiscovery DiscoverProxies(const ToolRunner& runTool = kRunTool);

/// "<protocol>_proxy" -> ProxyAddress(server, port) of each setting of
/// ProxyGetCurrentlyEnabled(); a variable already set to a non-empty value in the environment
/// keeps that value.
TextMap ProxyGetEnvironmentVariables(const ToolRunner& runTool = kRunTool);

/// Logs the proxy variables (passwords masked) and sets them in the process environment;
/// returns what the discovery found.
ProxyDiscovery ProxySetEnvironment(const ToolRunner& runTool = kRunTool);

}  // namespace kestrun::netproxy
