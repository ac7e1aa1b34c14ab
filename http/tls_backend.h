#pragma once

// What the libcurl in use can do with TLS, as curl_version_info tells it: whether an https://
// proxy can be reached, and what to say when the Mac's own TLS backend could not be selected.

#include <string>

#include "http/curl_options.h"

namespace kestrun {

/// The facts of the libcurl in use that decide what TLS can do.
struct LibcurlFacts {
    unsigned versionNum = 0;  ///< curl_version_info's version_num: 0xXXYYZZ
    std::string version;      ///< "7.64.1"
    std::string sslVersion;   ///< "SecureTransport (LibreSSL/2.8.3)": the one in use first
    bool httpsProxy = false;  ///< the feature CURL_VERSION_HTTPS_PROXY
    TlsBackend backend = TlsBackend::kLibcurlDefault;
    bool http2 = false;  ///< the feature CURL_VERSION_HTTP2
    /// The CA file and directory compiled into libcurl, which its default backend trusts;
    /// empty when there is none or libcurl is too old to say (before 7.70).
    std::string caFile{};
    std::string caPath{};
};

/// Whether this build asks libcurl for Secure Transport (the Mac's keychains) before setting it
/// up: the macOS builds do, the Linux test build keeps libcurl's default.
#ifdef __APPLE__
inline constexpr bool kSelectsSecureTransport = true;
#else
inline constexpr bool kSelectsSecureTransport = false;
#endif

/// The facts of the libcurl this process runs with, once set up with `backend`.
LibcurlFacts CurrentLibcurl(TlsBackend backend);

/// Why an https:// proxy cannot work with this libcurl, or empty: libcurl before 7.87 cannot
/// speak TLS to a proxy under Secure Transport (macOS 11, 12 and early 13), and a libcurl
/// without the https-proxy feature cannot at all. The text names the limit and the way out.
[[nodiscard]] std::string HttpsProxyUnsupported(const LibcurlFacts& libcurl);

/// Whether `libcurl` works with Secure Transport, and so trusts what the keychains trust.
bool UsesSecureTransport(const LibcurlFacts& libcurl);

/// The log line for a Mac whose libcurl could not select Secure Transport, or empty when the
/// backend is Secure Transport.
std::string TlsFallbackNote(const LibcurlFacts& libcurl);

}  // namespace kestrun
