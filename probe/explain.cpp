#include "probe/explain.h"

#include <algorithm>
#include <utility>

#include "netproxy/netproxy.h"
#include "netproxy/parse.h"
#include "probe/mask.h"

namespace kestrun::probe {

std::string ChoiceReason(const std::string& activeDevice,
                         const std::vector<netproxy::ProxySetting>& current) {
    if (activeDevice.empty()) {
        return current.empty() ? "no active device, and no enabled service without a device"
                               : "no active device: the first enabled service without a device";
    }
    return current.empty() ? "no enabled service on the active device " + activeDevice
                           : "the first enabled service on the active device " + activeDevice;
}

std::vector<std::string> UnusedManualProxies(const std::vector<netproxy::ProxySetting>& available,
                                             const std::string& chosenService,
                                             const std::string& reason,
                                             const std::vector<std::string>& covered) {
    // The services in their order, each with the proxies it has on that kestrun leaves unused.
    std::vector<std::pair<std::string, std::vector<std::string>>> unused;
    for (const netproxy::ProxySetting& setting : available) {
        if (setting.enabled != "Yes" || setting.disabled || setting.service == chosenService ||
            std::find(covered.begin(), covered.end(), setting.protocol) != covered.end()) {
            continue;
        }
        auto service = std::find_if(unused.begin(), unused.end(), [&](const auto& entry) {
            return entry.first == setting.service;
        });
        if (service == unused.end()) service = unused.insert(unused.end(), {setting.service, {}});
        service->second.push_back(
            (setting.protocol == "https" ? "its secure web proxy " : "its web proxy ") +
            netproxy::MaskPassword(netproxy::ProxyAddress(setting.server, setting.port)));
    }
    std::vector<std::string> messages;
    for (const auto& [service, proxies] : unused) {
        std::string list;
        for (size_t i = 0; i < proxies.size(); ++i) list += (i == 0 ? "" : " and ") + proxies[i];
        messages.push_back("the service " + service + " has " + list +
                           " on, which kestrun does not use: it follows " +
                           (chosenService.empty() ? "no service" : chosenService) + " (" + reason +
                           ")");
    }
    return messages;
}

std::string ProxyDisplay(const ProxyUrl& proxy) {
    std::string text = proxy.scheme + "://";
    if (!proxy.userinfo.empty()) text += proxy.userinfo + "@";
    text += proxy.host + ":" + std::to_string(proxy.port);
    return netproxy::MaskPassword(text);
}

std::string BackendName(const LibcurlFacts& libcurl) {
    if (UsesSecureTransport(libcurl)) return "Secure Transport";
    return "libcurl's default: " + (libcurl.sslVersion.empty() ? "none" : libcurl.sslVersion);
}

std::string SecureTransportSelection(const LibcurlFacts& libcurl, bool requested) {
    if (!requested) return "not requested (not a macOS build)";
    if (libcurl.backend == TlsBackend::kSecureTransport) return "selected";
    return "could not be selected in libcurl " + libcurl.version;
}

std::string TrustSource(const LibcurlFacts& libcurl) {
    if (UsesSecureTransport(libcurl)) return "the Mac's keychains and their trust settings";
    std::string text;
    if (!libcurl.caFile.empty()) text = "the CA file " + libcurl.caFile;
    if (!libcurl.caPath.empty()) {
        text += (text.empty() ? "the CA directory " : " and the CA directory ") + libcurl.caPath;
    }
    if (!text.empty()) return text;
    return "the default store of " + (libcurl.sslVersion.empty() ? "none" : libcurl.sslVersion);
}

std::string ProxyRule(bool httpsViaHttpProxy) {
    return httpsViaHttpProxy
               ? "with only an HTTP proxy set, https goes through it (Intel rule)"
               : "with only an HTTP proxy set, https goes direct (Apple silicon rule)";
}

std::string UnreadableProxy(const std::string& label, const std::string& value) {
    if (value.empty() || ParseProxyUrl(value)) return {};
    return "the " + label + " \"" + netproxy::MaskPassword(value) +
           "\" cannot be read as a proxy address: requests that would use it go direct";
}

}  // namespace kestrun::probe
