#pragma once

// The options of the client's libcurl handle, set in groups: those of the handle, set once,
// and those of each request of a redirect chain.

#include <curl/curl.h>

#include <string>

namespace kestrun {

/// The client's callbacks and where they find their request's state.
struct CurlCallbacks {
    curl_write_callback header;
    curl_write_callback body;
    curl_xferinfo_callback progress;
    curl_opensocket_callback openSocket;
};

/// Sets the handle's own options: the request libcurl sends, TLS, the connection, the
/// callbacks. `errorBuffer` (CURL_ERROR_SIZE bytes) and `headers` must outlive the handle.
/// Returns "curl_easy_setopt(<option>): <cause>" for the first option refused, or "".
std::string SetHandleOptions(CURL* easy, CURLSH* share, char* errorBuffer, curl_slist* headers,
                             const CurlCallbacks& callbacks);

/// The options of one request of a chain.
struct HopOptions {
    const char* url;
    const char* proxy;      ///< "" for a direct connection
    const char* referer;    ///< nullptr for none
    long timeoutMs;         ///< the whole request; 0 for none
    long connectTimeoutMs;  ///< libcurl's bound on the whole connection phase
    void* callbackData;     ///< handed to every callback
};

/// Sets one request's options; returns the first refusal as SetHandleOptions does, or "".
std::string SetHopOptions(CURL* easy, const HopOptions& hop);

}  // namespace kestrun
