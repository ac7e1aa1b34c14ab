#include "http/tls_backend.h"

#include <curl/curl.h>

namespace kestrun {
namespace {

/// The first libcurl whose Secure Transport backend speaks TLS to a proxy.
constexpr unsigned kSecureTransportHttpsProxy = 0x075700;  // 7.87.0

constexpr const char* kWayOut =
    "; give the proxy as an http:// address (the connection to the server through it is still "
    "TLS)";

}  // namespace

bool UsesSecureTransport(const LibcurlFacts& libcurl) {
    // With several backends built in, the one in use is named first and the others follow in
    // brackets: "SecureTransport (LibreSSL/2.8.3)".
    return libcurl.backend == TlsBackend::kSecureTransport ||
           libcurl.sslVersion.starts_with("SecureTransport");
}

LibcurlFacts CurrentLibcurl(TlsBackend backend) {
    LibcurlFacts facts;
    facts.backend = backend;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr) return facts;
    facts.versionNum = info->version_num;
    facts.version = info->version != nullptr ? info->version : "";
    facts.sslVersion = info->ssl_version != nullptr ? info->ssl_version : "";
    facts.httpsProxy = (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
    facts.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
    // The CA file and directory came with libcurl 7.70 (CURLVERSION_SEVENTH): headers before
    // it have no such fields, and a libcurl before it returns a struct without them (`age`
    // says which it returned; 7.64.1's is older).
#if LIBCURL_VERSION_NUM >= 0x074600
    if (info->age >= CURLVERSION_SEVENTH) {
        facts.caFile = info->cainfo != nullptr ? info->cainfo : "";
        facts.caPath = info->capath != nullptr ? info->capath : "";
    }
#endif
    return facts;
}

std::string HttpsProxyUnsupported(const LibcurlFacts& libcurl) {
    if (UsesSecureTransport(libcurl) && libcurl.versionNum < kSecureTransportHttpsProxy) {
        return "proxyconnect: an https:// proxy needs libcurl 7.87 or later with Secure "
               "Transport, and this Mac's libcurl is " +
               libcurl.version + kWayOut;
    }
    if (!libcurl.httpsProxy) {
        return "proxyconnect: this libcurl (" + libcurl.version + ", " + libcurl.sslVersion +
               ") cannot reach an https:// proxy" + kWayOut;
    }
    return {};
}

std::string TlsFallbackNote(const LibcurlFacts& libcurl) {
    if (UsesSecureTransport(libcurl)) return {};
    return "TLS: Secure Transport could not be selected in this libcurl (" + libcurl.version +
           "); using its default backend " + libcurl.sslVersion +
           ", which does not consult the Mac's keychains";
}

}  // namespace kestrun
