#pragma once

// Proxy discovery: reads the Mac's network services and their proxy settings with
// `networksetup` and `ifconfig`, and exports the active service's enabled proxies as
// https_proxy / http_proxy. Tool failures only shorten the results; nothing here ends the run.

#include <stdlib.h>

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

// Readers (netproxy_darwin.cpp). Every call reruns every tool it needs, each in kestrun's own
// process group.

/// The service records (not devices, despite the name) of
/// `networksetup -listnetworkserviceorder`, in service order; empty when the tool cannot run
/// or fails.
std::vector<ServiceRecord> ProxyGetNetworkInterfaces(const ToolRunner& runTool = kRunTool);

/// One proxy setting per service of `services` and protocol whose query succeeded, in service
/// order and https before http. A service is queried under its name (its hardware port when the
/// listing gave none), which becomes the setting's `service`; a disabled service is queried
/// like the others.
std::vector<ProxySetting> ProxyGetSettings(const std::vector<ServiceRecord>& services,
                                           const ToolRunner& runTool = kRunTool);

/// ProxyGetSettings of a fresh ProxyGetNetworkInterfaces().
std::vector<ProxySetting> ProxyGetAvailable(const ToolRunner& runTool = kRunTool);

/// The active device and the addresses `ifconfig` printed for it.
struct ActiveDevice {
    std::string device;                  ///< empty when none is active
    std::vector<std::string> addresses;  ///< its inet and inet6 addresses, in printed order
};

/// The device of the first setting of ProxyGetAvailable() of an enabled service whose device
/// `ifconfig` reports active, with its addresses; an empty device when none is. Every setting's
/// device is tested in turn until then, a disabled service's too. An `ifconfig` failure other
/// than "does not exist" is logged.
ActiveDevice ProxyGetCurrentNetworkInterface(const ToolRunner& runTool = kRunTool);

/// `/usr/sbin/scutil --proxy` (by its absolute path) read by ParseScutilProxy; nothing (`read`
/// false) when the tool is missing, fails or prints something else.
ScutilProxy ProxyGetScutil(const ToolRunner& runTool = kRunTool);

// Selection and export (netproxy.cpp).

/// Everything one discovery found.
struct ProxyDiscovery {
    std::string activeDevice;                  ///< ProxyGetCurrentNetworkInterface(); empty: none
    std::vector<std::string> activeAddresses;  ///< what ifconfig printed for it
    std::vector<ServiceRecord> services;       ///< the listing `available` was read from
    std::vector<ProxySetting> available;       ///< the settings read after the device
    std::vector<ProxySetting> current;         ///< the chosen service's settings (ChooseService)
    TextMap variables;  ///< what DiscoverProxies exports (ProxyGetEnvironmentVariables)
};

/// The active device (ProxyGetCurrentNetworkInterface), then the services and their settings
/// read afresh, and of those the settings of the first enabled service on the active device (on
/// the empty device when none is active); a later service on that device adds nothing.
/// `variables` stays empty.
ProxyDiscovery ProxyGetCurrent(const ToolRunner& runTool = kRunTool);

/// The settings of `current` whose `enabled` is exactly "Yes".
std::vector<ProxySetting> ProxyGetCurrentlyEnabled(const std::vector<ProxySetting>& current);

/// The exported proxy address of a setting's `server` and `port`: "server:port", with an
/// IPv6 literal in brackets ("[fd00::1]:3128") so that the address can be read back. A host
/// name, an IPv4 address and anything that is no plain IPv6 literal (one already bracketed,
/// one with a zone such as "fe80::1%en0") are written as given.
std::string ProxyAddress(std::string_view server, std::string_view port);

/// Reads one environment variable: getenv's contract (nullptr when unset).
using EnvironmentLookup = std::function<const char*(const char*)>;

/// getenv itself.
inline const EnvironmentLookup kGetenv = [](const char* name) { return ::getenv(name); };

/// "<protocol>_proxy" -> ProxyAddress(server, port) of each setting of
/// ProxyGetCurrentlyEnabled(`current`); a variable that `environment` holds with a non-empty
/// value keeps that value.
TextMap ProxyGetEnvironmentVariables(const std::vector<ProxySetting>& current,
                                     const EnvironmentLookup& environment = kGetenv);

/// ProxyGetCurrent() with its `variables` from ProxyGetEnvironmentVariables: what the run
/// exports, found without exporting it.
ProxyDiscovery DiscoverProxies(const ToolRunner& runTool = kRunTool);

/// DiscoverProxies(), then logs the proxy variables (passwords masked) and sets them in the
/// process environment; returns what the discovery found.
ProxyDiscovery ProxySetEnvironment(const ToolRunner& runTool = kRunTool);

}  // namespace kestrun::netproxy
