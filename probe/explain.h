#pragma once

// The probe's small decisions, kept apart so they can be tested on their own: how a proxy
// choice, a TLS setup and a build rule read to the admin.

#include <string>
#include <vector>

#include "http/proxy_env.h"
#include "http/tls_backend.h"
#include "netproxy/records.h"

namespace kestrun::probe {

/// Why discovery chose the service it chose (the first of `current`), or none.
std::string ChoiceReason(const std::string& activeDevice,
                         const std::vector<netproxy::ProxySetting>& current);

/// One message per enabled service other than `chosenService` that has a manual proxy on
/// ("Enabled: Yes", as discovery reads it) for a protocol that is not in `covered` (the
/// protocols, "https" or "http", the run gets a proxy for from the chosen service or the
/// wrapper): kestrun does not use that proxy. `reason` is ChoiceReason's text for the choice.
/// A disabled service is left out: no one uses its proxies.
std::vector<std::string> UnusedManualProxies(const std::vector<netproxy::ProxySetting>& available,
                                             const std::string& chosenService,
                                             const std::string& reason,
                                             const std::vector<std::string>& covered);

/// A proxy as the admin reads it: "http://user:****@proxy.corp.example:3128".
std::string ProxyDisplay(const ProxyUrl& proxy);

/// The TLS backend in use: "Secure Transport" or "libcurl's default: <TLS library>".
std::string BackendName(const LibcurlFacts& libcurl);

/// What became of the request for Secure Transport.
std::string SecureTransportSelection(const LibcurlFacts& libcurl, bool requested);

/// Where the peer's certificate is checked against.
std::string TrustSource(const LibcurlFacts& libcurl);

/// The build's rule for https requests when only an HTTP proxy is set.
std::string ProxyRule(bool httpsViaHttpProxy);

/// Why a proxy setting that is set cannot be used, or empty: `label` names it ("HTTPS proxy").
std::string UnreadableProxy(const std::string& label, const std::string& value);

}  // namespace kestrun::probe
