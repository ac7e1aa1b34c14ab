#include "http/curl_transport.h"

#include "common/output.h"

namespace kestrun {

CurlTransport::CurlTransport() {
    TlsBackend backend = TlsBackend::kLibcurlDefault;
    if constexpr (kSelectsSecureTransport) {
        // TLS trust must be the Mac's own (keychains), which only Secure Transport gives; this
        // must happen before curl_global_init. A libcurl without it (upstream has removed it)
        // still serves, with its default backend and that backend's own trust store.
        backend = BackendAfterSslset(
            curl_global_sslset(CURLSSLBACKEND_SECURETRANSPORT, nullptr, nullptr));
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        initError_ = "curl_global_init failed";
        return;
    }
    globalInit_ = true;
    libcurl_ = CurrentLibcurl(backend);
    httpsProxyError_ = HttpsProxyUnsupported(libcurl_);
    // The admin should know when the keychains (and an inspection CA deployed there) are not
    // what decides trust.
    if constexpr (kSelectsSecureTransport) {
        if (std::string note = TlsFallbackNote(libcurl_); !note.empty()) Log(note);
    }
    share_ = curl_share_init();
    if (share_ != nullptr &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        curl_share_cleanup(share_);
        share_ = nullptr;
    }
}

CurlTransport::~CurlTransport() {
    if (share_ != nullptr) curl_share_cleanup(share_);
    if (globalInit_) curl_global_cleanup();
}

CurlTransport& SharedCurlTransport() {
    static CurlTransport transport;
    return transport;
}

}  // namespace kestrun
