#pragma once

// The HTTP client the installation uses: GET along a redirect chain over libcurl.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_limits.h"
#include "http/http_status.h"
#include "http/proxy_env.h"

namespace kestrun {

/// What a Get ended with.
struct [[nodiscard]] HttpOutcome {
    /// `Get "<url>": <error>` when no final response arrived (url: the request that failed),
    /// or the bare ControlCharacterError when `url` holds a control byte (nothing was sent).
    std::string error;
    StatusLine head;        ///< the final response's, valid when `error` is empty
    bool bodyRead = false;  ///< the head handler asked for the body
    /// Why the body failed (a read, decoding or sink error), or empty.
    std::string bodyError;
};

/// Which addresses a client requests, its own and those it is redirected to.
enum class SchemePolicy {
    kHttpAndHttps,
    /// A plain-http address ends the Get before anything is sent to it.
    kHttpsOnly,
    /// As kHttpsOnly, except that plain http to `localhost` or a loopback address is
    /// requested: it never leaves the Mac (a PAC script served by a local client, say).
    kHttpsOrLoopbackHttp,
};

/// Decides from the final status whether to read the body (true) or drop it unread.
using HeadHandler = std::function<bool(const StatusLine&)>;
/// Takes the next piece of the (decoded) body; returns an error's text to stop, or "".
using BodySink = std::function<std::string(std::string_view)>;

/// An HTTP client for GET requests. It follows redirects itself (301, 302, 303, 307, 308;
/// at most 10 requests), decides each hop's proxy from the proxy settings it was given (the
/// driver reads them from the environment once), verifies certificates against the system's trust,
/// offers HTTP/2 and gzip. A body whose Content-Encoding is exactly gzip (in any letter case) is
/// decoded here, and one that ends before the end of its gzip stream, or fails its check
/// values, is a body error; any other body (no coding, identity, x-gzip, several codings, an
/// unknown one) reaches the sink byte for byte as sent. All clients share one connection
/// cache. Not thread-safe.
class HttpClient {
  public:
    explicit HttpClient(HttpLimits limits = {}, ProxyEnvironment proxies = {},
                        SchemePolicy schemes = SchemePolicy::kHttpAndHttps);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends GET `url`. `onHead` sees the final response's status once; if it returns true
    /// the body streams to `sink` piece by piece. Never throws for transfer failures: they
    /// come back in the outcome.
    HttpOutcome Get(const std::string& url, const HeadHandler& onHead, const BodySink& sink);

    /// Where Get(url) would send its first request, decided by Get's own checks and proxy
    /// rules, without sending anything: a proxy, direct (none), or the error Get would end
    /// with before sending (the URL's own checks, the scheme policy, the proxy rules, a proxy
    /// this libcurl cannot reach). Errors read as Get's do.
    ProxyChoice Route(const std::string& url) const;

  private:
    struct Handle;
    HttpLimits limits_;
    ProxyEnvironment proxies_;
    SchemePolicy schemes_;
    std::unique_ptr<Handle> handle_;
};

}  // namespace kestrun
