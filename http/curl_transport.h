#pragma once

// libcurl's global state, the connection cache every client shares, and what the libcurl in
// use can do with TLS.

#include <curl/curl.h>

#include <string>

#include "http/curl_options.h"
#include "http/tls_backend.h"

namespace kestrun {

/// Set up once, at the first request of the process, and kept until it ends. Not thread-safe.
class CurlTransport {
  public:
    CurlTransport();
    ~CurlTransport();
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    /// Why libcurl cannot be used, or empty.
    const std::string& initError() const { return initError_; }
    /// The TLS backend libcurl was set up with.
    TlsBackend tlsBackend() const { return libcurl_.backend; }
    /// What the libcurl in use can do (all empty when it could not be set up).
    const LibcurlFacts& libcurl() const { return libcurl_; }
    /// Why an https:// proxy cannot work with this libcurl, or empty (HttpsProxyUnsupported).
    const std::string& httpsProxyError() const { return httpsProxyError_; }
    /// The shared connection cache, or nullptr when libcurl could not make one (each client
    /// then keeps its own connections: slower, still right).
    CURLSH* share() const { return share_; }

  private:
    std::string initError_;
    LibcurlFacts libcurl_;
    std::string httpsProxyError_;
    bool globalInit_ = false;
    CURLSH* share_ = nullptr;
};

/// The process's one transport.
CurlTransport& SharedCurlTransport();

}  // namespace kestrun
