// HttpClient::Get: one request after another along a redirect chain, each with its own proxy
// decision, through one reused libcurl handle. The pieces it stands on: curl_transport (global
// state, shared connection cache, proxy settings), curl_options (the handle's options),
// header_reader (the header blocks), connection_phases (TCP, tunnel and TLS timing), redirect
// (where a redirect leads) and url (reading addresses).

#include "http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.h"
#include "http/connection_phases.h"
#include "http/curl_options.h"
#include "http/curl_transport.h"
#include "http/gzip.h"
#include "http/header_reader.h"
#include "http/pac_answer.h"
#include "http/proxy_env.h"
#include "http/proxy_rule.h"
#include "http/redirect.h"
#include "http/url.h"

namespace kestrun {
namespace {

using Clock = ConnectionPhases::Clock;
using std::chrono::milliseconds;

/// Why a client of SchemePolicy::kHttpsOnly requests no plain-http address.
constexpr std::string_view kPlainHttpRefused =
    "refusing a plain http address: this build of kestrun fetches https addresses only";

/// Body bytes of a redirect response read (and dropped) before the transfer is cut.
constexpr size_t kRedirectBodyAllowance = 2048;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

/// A libcurl header list of `lines`; empty when memory ran out.
HeaderList headerList(std::initializer_list<const char*> lines) {
    HeaderList list;
    for (const char* line : lines) {
        curl_slist* head = curl_slist_append(list.get(), line);
        if (head == nullptr) return {};
        if (!list) list.reset(head);  // a longer list keeps its head
    }
    return list;
}

/// What went wrong in a request, as the callbacks saw it.
struct HopError {
    enum class Kind {
        kNone,
        kStopped,        ///< a callback stopped the transfer: a phase's time limit, a long header
        kTunnelRefused,  ///< the proxy refused CONNECT (its reason phrase); libcurl ends the
                         ///< request
        kSink,           ///< the body's sink refused a piece
    };
    Kind kind = Kind::kNone;
    std::string text;
};

/// The state of one request of a redirect chain, shared with libcurl's callbacks. Callbacks
/// never throw: they record what went wrong and return libcurl's abort value. An exception they
/// catch (running out of memory, say) must not unwind libcurl's C frames, so it is kept and
/// rethrown once curl_easy_perform has returned.
struct Hop {
    Hop(CURL* easy, ConnectionPhases phases, bool tunnel, const HeadHandler& onHead,
        const BodySink& sink)
        : easy(easy), phases(std::move(phases)), tunnel(tunnel), onHead(onHead), sink(sink) {}

    CURL* easy;
    ConnectionPhases phases;
    bool tunnel;  ///< through an HTTP proxy to an https address: new connections open a tunnel
    const HeadHandler& onHead;
    const BodySink& sink;

    HeaderReader headers;
    HeaderEvent response = HeaderEvent::kNone;  ///< kRedirect or kFinal once read
    bool accepted = false;                      ///< the final response's body goes to the sink
    std::unique_ptr<GzipDecoder> gzip;          ///< decodes an accepted gzip body for the sink
    size_t dropped = 0;                         ///< body bytes of a redirect read so far

    HopError error;                 ///< the first thing a callback saw go wrong
    bool stoppedBeforeTcp = false;  ///< a phase limit stopped it before any socket had a peer
    bool tunnelAnswered = false;    ///< the proxy answered CONNECT, whatever it said
    std::exception_ptr exception;

    /// Records why the transfer went wrong, unless a reason is already recorded: the first
    /// one stops libcurl, and what follows is its consequence.
    void Fail(HopError::Kind kind, std::string text) {
        if (error.kind == HopError::Kind::kNone) error = {kind, std::move(text)};
    }
};

/// Acts on one header line; false stops the transfer.
bool readHeaderLine(Hop& hop, std::string_view line) {
    switch (hop.headers.Feed(line)) {
        case HeaderEvent::kNone:
        case HeaderEvent::kInterim:
            return true;
        case HeaderEvent::kTunnelOpen:
            hop.phases.TunnelAnswered(Clock::now());
            hop.tunnelAnswered = true;
            return true;
        case HeaderEvent::kTunnelRefused:
            // libcurl fails the request itself; the proxy's reason becomes the error.
            hop.phases.TunnelAnswered(Clock::now());
            hop.tunnelAnswered = true;
            hop.Fail(HopError::Kind::kTunnelRefused, hop.headers.tunnelError());
            return true;
        case HeaderEvent::kTooLong:
            hop.Fail(HopError::Kind::kStopped, hop.headers.error());
            return false;
        case HeaderEvent::kRedirect:
            hop.phases.MarkConnected();
            hop.response = HeaderEvent::kRedirect;
            return true;
        case HeaderEvent::kFinal:
            hop.phases.MarkConnected();
            hop.response = HeaderEvent::kFinal;
            hop.accepted = hop.onHead(hop.headers.status());
            if (!hop.accepted) return false;  // the body stays unread
            if (hop.headers.gzipEncoded()) hop.gzip = std::make_unique<GzipDecoder>(hop.sink);
            return true;
    }
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    try {
        return readHeaderLine(hop, std::string_view(data, length)) ? length : 0;
    } catch (...) {
        hop.exception = std::current_exception();
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    if (hop.response == HeaderEvent::kFinal && hop.accepted) {
        try {
            std::string_view piece(data, length);
            std::string error = hop.gzip ? hop.gzip->Write(piece) : hop.sink(piece);
            if (error.empty()) return length;
            hop.Fail(HopError::Kind::kSink, std::move(error));
        } catch (...) {
            hop.exception = std::current_exception();
        }
        return 0;
    }
    // A redirect's body: read a little so the connection can be kept, then give up on it
    // (libcurl then closes that connection).
    hop.dropped += length;
    return hop.dropped <= kRedirectBodyAllowance ? length : 0;
}

/// Called about once a second while the transfer runs: times the connection phases.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Hop& hop = *static_cast<Hop*>(user);
    try {
        if (hop.phases.connected()) return 0;
        // The request goes out once the connection phase is over, also on a reused connection
        // (where libcurl leaves the connect times at zero).
        curl_off_t pretransfer = 0;
        if (curl_easy_getinfo(hop.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0) {
            hop.phases.MarkConnected();
            return 0;
        }
        std::string error = hop.phases.Check(Clock::now());
        if (error.empty()) return 0;
        if (hop.error.kind == HopError::Kind::kNone) hop.stoppedBeforeTcp = !hop.phases.tcpUp();
        hop.Fail(HopError::Kind::kStopped, std::move(error));
        return 1;
    } catch (...) {
        hop.exception = std::current_exception();
        return 1;
    }
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    Hop& hop = *static_cast<Hop*>(user);
    int fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // The connection cache outlives the request; the package installer must not inherit it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    if (purpose == CURLSOCKTYPE_IPCXN) {
        try {
            hop.phases.SocketOpened(fd);
            if (hop.tunnel) hop.headers.ExpectTunnelReply();
        } catch (...) {
            hop.exception = std::current_exception();
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

/// The error of a GET of `url` that got no final response: `Get "<url>": <error>`.
std::string getError(std::string_view url, std::string_view error) {
    return "Get \"" + std::string(url) + "\": " + std::string(error);
}

/// An outcome that is that error.
HttpOutcome failedGet(std::string_view url, std::string_view error) {
    HttpOutcome outcome;
    outcome.error = getError(url, error);
    return outcome;
}

/// What one request of a chain ended with.
struct HopResult {
    bool done = false;  ///< `outcome` is the answer: a final response or an error
    HttpOutcome outcome;
    /// The error is that the proxy (or, direct, the server) could not be reached: its name did
    /// not resolve, the connection was refused or timed out, the TLS handshake with an https
    /// proxy failed. Nothing reached the other side; `cause` says why.
    bool unreachable = false;
    std::string cause;
    int code = 0;          ///< otherwise a redirect, with this status
    std::string location;  ///< and this Location (empty when it had none)
    /// The redirect's transfer was ended by the chain's overall limit (reading its body): the
    /// chain's time is up, however many milliseconds libcurl's timer left on our clock.
    bool overallSpent = false;
};

/// Everything one request needs besides its address.
struct HopContext {
    CURL* easy;
    char* errorBuffer;
    const HttpLimits& limits;
    const ProxyEnvironment& proxies;
    Clock::time_point deadline;  ///< of the whole chain, when limits.overall is set
    const HeadHandler& onHead;
    const BodySink& sink;
};

/// Why a transfer that libcurl ended with `rc` failed, in the words most useful to a reader.
std::string rawErrorOf(const Hop& hop, CURLcode rc, const HopContext& context) {
    if (hop.error.kind != HopError::Kind::kNone) return hop.error.text;
    // With an overall limit, libcurl's time-out is that limit: its connection-phase bound is
    // longer.
    if (rc == CURLE_OPERATION_TIMEDOUT && context.limits.overall.count() != 0) {
        return "timeout: no complete response within " + DescribeLimit(context.limits.overall);
    }
    if (context.errorBuffer[0] != '\0') return context.errorBuffer;
    return curl_easy_strerror(rc);
}

/// rawErrorOf without the proxy's password: libcurl names the proxy, password and all, in
/// some of its messages, and a proxy's reason phrase may echo what it was sent.
std::string errorOf(const Hop& hop, CURLcode rc, const HopContext& context,
                    const std::optional<ProxyUrl>& proxy) {
    std::string error = rawErrorOf(hop, rc, context);
    return proxy ? HideProxyPassword(error, *proxy) : error;
}

/// What a request whose transfer libcurl ended with `rc` comes to: a final response (with its
/// body's fate), a redirect to follow, or an error.
HopResult resultOf(const Hop& hop, CURLcode rc, const HopContext& context, const std::string& url,
                   const std::optional<ProxyUrl>& proxy) {
    HopResult result;
    if (hop.response == HeaderEvent::kFinal) {
        result.done = true;
        HttpOutcome& outcome = result.outcome;
        outcome.head = hop.headers.status();
        outcome.bodyRead = hop.accepted;
        if (hop.accepted && rc != CURLE_OK) {
            outcome.bodyError = hop.error.kind == HopError::Kind::kSink
                                    ? hop.error.text
                                    : errorOf(hop, rc, context, proxy);
        } else if (hop.accepted && hop.gzip) {
            outcome.bodyError = hop.gzip->Finish();
        }
        return result;
    }
    // A redirect is followed whatever became of its body: cut off after the allowance, cut
    // short by the server, or lost with its connection (which libcurl does not reuse after a
    // failed transfer). The chain's time limit still holds: the next hop checks it.
    if (hop.response != HeaderEvent::kRedirect) {
        result.done = true;
        result.outcome =
            failedGet(url, rc == CURLE_OK ? "no response" : errorOf(hop, rc, context, proxy));
        return result;
    }
    result.code = hop.headers.status().code;
    result.location = hop.headers.location();
    result.overallSpent = rc == CURLE_OPERATION_TIMEDOUT && context.limits.overall.count() != 0;
    return result;
}

/// Whether a transfer that ended with `rc` and no response never reached its peer (see
/// HopResult::unreachable). `httpsProxy`: the request went through an https:// proxy.
bool neverReached(const Hop& hop, CURLcode rc, bool httpsProxy) {
    if (hop.response != HeaderEvent::kNone || hop.tunnelAnswered) return false;
    if (hop.error.kind == HopError::Kind::kStopped) return hop.stoppedBeforeTcp;
    if (hop.error.kind != HopError::Kind::kNone) return false;
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return true;
        case CURLE_COULDNT_CONNECT: {
            // The connection itself failed (refused, unreachable); libcurl before 7.68 also
            // reports a SOCKS proxy that refused the target this way, with no system error.
            long osErrno = 0;
            curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &osErrno);
            return osErrno != 0;
        }
        case CURLE_OPERATION_TIMEDOUT:
            return !hop.phases.tcpUp();
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return httpsProxy;
        default:
            return false;
    }
}

/// Why `url` makes no request at all, or "": it holds a control byte, or a path that cannot be
/// decoded. The error has no "Get" in front.
std::string unrequestableAddress(const std::string& url) {
    for (std::string error : {ControlCharacterError(url), PathEscapeError(url)}) {
        if (!error.empty()) return error;
    }
    return {};
}

/// Whether a client of `schemes` refuses to send anything to `target`.
bool schemeRefused(SchemePolicy schemes, const RequestTarget& target) {
    if (schemes == SchemePolicy::kHttpAndHttps || target.scheme == "https") return false;
    // BypassProxy with no exclusion list is true for localhost and loopback addresses alone.
    return schemes != SchemePolicy::kHttpsOrLoopbackHttp ||
           !BypassProxy("", target.host, target.port);
}

/// The proxy of a request to `target`, or why the request cannot be made: the proxy rules,
/// then whether this libcurl can reach the proxy they chose.
ProxyChoice hopProxy(const ProxyEnvironment& proxies, const RequestTarget& target) {
    ProxyChoice choice =
        ChooseProxy(proxies, target.scheme, target.host, target.port, kHttpsViaHttpProxy);
    if (choice.error.empty() && choice.proxy && choice.proxy->scheme == "https") {
        choice.error = SharedCurlTransport().httpsProxyError();
    }
    return choice;
}

/// One way of sending a request: directly or through one proxy.
struct HopRoute {
    std::optional<ProxyUrl> proxy;  ///< none: direct
    std::string label;              ///< the PAC entry it comes from ("PROXY h:p"), or empty
    std::string skip;               ///< why it is not tried (a proxy this libcurl cannot reach)
};

/// The routes of a request, to be tried in order, or why the request cannot be made.
struct Routes {
    std::vector<HopRoute> routes;
    bool fromPac = false;  ///< a PAC named them: an unreachable one gives way to the next
    std::string error;
};

/// The address a PAC script is asked about: "scheme://host[:port]/", the port only when it is
/// not the scheme's default, the host in lower case. Path and query stay out (they carry every
/// argument of the version query).
std::string pacAddress(const RequestTarget& target) {
    std::string address = target.scheme + "://" + AsciiLower(target.host);
    const int defaultPort = target.scheme == "https" ? 443 : 80;
    if (target.port != defaultPort) address += ":" + std::to_string(target.port);
    return address + "/";
}

/// The routes of a request to `target`: the proxy rules' one choice, or, with a PAC, the
/// entries of its answer (after the exclusion list and loopback, which stay direct).
Routes hopRoutes(const ProxyEnvironment& proxies, const RequestTarget& target) {
    Routes routes;
    if (!proxies.pac) {
        ProxyChoice choice = hopProxy(proxies, target);
        routes.error = std::move(choice.error);
        routes.routes.push_back({std::move(choice.proxy), "", ""});
        return routes;
    }
    if (BypassProxy(proxies.noProxy, target.host, target.port)) {
        routes.routes.push_back({});
        return routes;
    }
    PacLookup lookup = proxies.pac(pacAddress(target), AsciiLower(target.host));
    if (!lookup.error.empty()) {
        routes.error = std::move(lookup.error);
        return routes;
    }
    routes.fromPac = true;
    for (PacEntry& entry : ParsePacAnswer(lookup.answer)) {
        HopRoute route{std::move(entry.proxy), std::move(entry.text), ""};
        if (route.proxy && route.proxy->scheme == "https") {
            route.skip = SharedCurlTransport().httpsProxyError();
        }
        routes.routes.push_back(std::move(route));
    }
    if (routes.routes.empty()) {
        // The answer is the script's: shown escaped, and not at any length.
        static constexpr size_t kShown = 256;
        std::string shown = EscapeControlBytes(lookup.answer.substr(0, kShown));
        if (lookup.answer.size() > kShown) shown += "...";
        routes.error = "the proxy auto-configuration answered \"" + shown +
                       "\", which names no proxy kestrun can use";
    }
    return routes;
}

/// The error of a request whose every PAC route failed: each one tried, and why.
std::string everyRouteFailed(const std::vector<std::string>& failures) {
    std::string error = "no entry of the proxy auto-configuration's answer could be used: ";
    for (size_t i = 0; i < failures.size(); ++i) {
        if (i != 0) error += "; ";
        error += failures[i];
    }
    return error;
}

/// Sends one request of a chain through `proxy` (none: direct) and reads its response.
HopResult requestOnce(const HopContext& context, const std::string& url,
                      const RequestTarget& target, const std::string& referer,
                      const std::optional<ProxyUrl>& proxy) {
    auto fail = [&url](std::string_view error) {
        HopResult failed;
        failed.done = true;
        failed.outcome = failedGet(url, error);
        return failed;
    };
    const HttpLimits& limits = context.limits;
    long timeoutMs = 0;
    if (limits.overall.count() != 0) {
        auto left = std::chrono::duration_cast<milliseconds>(context.deadline - Clock::now());
        if (left.count() <= 0) {
            return fail("timeout: no response within " + DescribeLimit(limits.overall));
        }
        timeoutMs = static_cast<long>(left.count());
    }

    const bool https = target.scheme == "https";
    const bool tunnel = https && proxy && (proxy->scheme == "http" || proxy->scheme == "https");
    std::string peer = proxy ? proxy->host + ":" + std::to_string(proxy->port)
                             : target.host + ":" + std::to_string(target.port);
    Hop hop(context.easy, ConnectionPhases(limits, Clock::now(), tunnel, https, std::move(peer)),
            tunnel, context.onHead, context.sink);
    // libcurl's own bound on the connection phase; the progress callback acts first.
    const milliseconds connectionPhase =
        limits.connect + limits.tunnel + limits.tlsHandshake + std::chrono::seconds(5);
    const std::string requestUrl = RequestLineUrl(url);
    const std::string curlProxy = proxy ? ProxyUrlForCurl(*proxy) : "";
    std::string error =
        SetHopOptions(context.easy, {requestUrl.c_str(), curlProxy.c_str(),
                                     referer.empty() ? nullptr : referer.c_str(), timeoutMs,
                                     static_cast<long>(connectionPhase.count()), &hop});
    if (!error.empty()) return fail(error);

    context.errorBuffer[0] = '\0';
    const CURLcode rc = curl_easy_perform(context.easy);
    if (hop.exception) std::rethrow_exception(hop.exception);
    HopResult result = resultOf(hop, rc, context, url, proxy);
    if (rc != CURLE_OK && neverReached(hop, rc, proxy && proxy->scheme == "https")) {
        result.unreachable = true;
        result.cause = errorOf(hop, rc, context, proxy);
    }
    return result;
}

/// Sends one request of a chain along the first of its routes that can be reached.
HopResult requestAlongRoutes(const HopContext& context, const std::string& url,
                             const RequestTarget& target, const std::string& referer) {
    Routes routes = hopRoutes(context.proxies, target);
    if (!routes.error.empty()) {
        HopResult failed;
        failed.done = true;
        failed.outcome = failedGet(url, routes.error);
        return failed;
    }
    if (!routes.fromPac) return requestOnce(context, url, target, referer, routes.routes[0].proxy);
    // A lone DIRECT fails as any direct request does.
    if (routes.routes.size() == 1 && !routes.routes[0].proxy) {
        return requestOnce(context, url, target, referer, std::nullopt);
    }
    std::vector<std::string> failures;
    for (const HopRoute& route : routes.routes) {
        if (!route.skip.empty()) {
            failures.push_back(route.label + " (skipped: " + route.skip + ")");
            continue;
        }
        HopResult result = requestOnce(context, url, target, referer, route.proxy);
        if (!result.unreachable) return result;
        failures.push_back(route.label + " (" + result.cause + ")");
    }
    HopResult failed;
    failed.done = true;
    failed.outcome = failedGet(url, everyRouteFailed(failures));
    return failed;
}

}  // namespace

struct HttpClient::Handle {
    std::unique_ptr<CURL, EasyDeleter> easy;
    HeaderList headers;       ///< to the server
    HeaderList proxyHeaders;  ///< to a proxy
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(HttpLimits limits, ProxyEnvironment proxies, SchemePolicy schemes)
    : limits_(limits), proxies_(std::move(proxies)), schemes_(schemes) {}

HttpClient::~HttpClient() = default;

ProxyChoice HttpClient::Route(const std::string& url) const {
    ProxyChoice route;
    // The checks of Get, in its order, up to the first request.
    if (std::string error = unrequestableAddress(url); !error.empty()) {
        route.error = std::move(error);
        return route;
    }
    if (const std::string& error = SharedCurlTransport().initError(); !error.empty()) {
        route.error = getError(url, error);
        return route;
    }
    RequestTarget target = ParseRequestTarget(url);
    if (!target.error.empty()) {
        route.error = getError(url, target.error);
    } else if (schemeRefused(schemes_, target)) {
        route.error = getError(url, kPlainHttpRefused);
    } else {
        // The first route Get would try; a PAC's next ones are tried only when it fails.
        Routes routes = hopRoutes(proxies_, target);
        route.error = std::move(routes.error);
        std::vector<std::string> skipped;
        if (route.error.empty()) {
            for (HopRoute& candidate : routes.routes) {
                if (candidate.skip.empty()) {
                    route.proxy = std::move(candidate.proxy);
                    break;
                }
                skipped.push_back(candidate.label + " (skipped: " + candidate.skip + ")");
            }
            if (skipped.size() == routes.routes.size()) route.error = everyRouteFailed(skipped);
        }
        if (!route.error.empty()) route.error = getError(url, route.error);
    }
    return route;
}

HttpOutcome HttpClient::Get(const std::string& url, const HeadHandler& onHead,
                            const BodySink& sink) {
    if (std::string error = unrequestableAddress(url); !error.empty()) {
        HttpOutcome outcome;
        outcome.error = std::move(error);
        return outcome;
    }
    CurlTransport& transport = SharedCurlTransport();
    if (!transport.initError().empty()) return failedGet(url, transport.initError());
    if (!handle_) {
        auto handle = std::make_unique<Handle>();
        handle->easy.reset(curl_easy_init());
        if (!handle->easy) return failedGet(url, "curl_easy_init failed");
        // libcurl sends "Accept: */*" unless told not to; the server sees only our headers:
        // gzip offered (see SetHandleOptions), the rest of libcurl's own. A proxy is sent no
        // "Proxy-Connection" (the empty value removes libcurl's).
        handle->headers = headerList({"Accept:", "Accept-Encoding: gzip"});
        handle->proxyHeaders = headerList({"Proxy-Connection:"});
        if (!handle->headers || !handle->proxyHeaders) return failedGet(url, "out of memory");
        std::string error = SetHandleOptions(
            handle->easy.get(), transport.share(), handle->errorBuffer, handle->headers.get(),
            handle->proxyHeaders.get(), {&onHeader, &onBody, &onProgress, &onOpenSocket},
            transport.tlsBackend());
        if (!error.empty()) return failedGet(url, error);
        handle_ = std::move(handle);
    }

    const HopContext context{handle_->easy.get(),
                             handle_->errorBuffer,
                             limits_,
                             proxies_,
                             Clock::now() + limits_.overall,
                             onHead,
                             sink};
    RequestTarget target = ParseRequestTarget(url);
    if (!target.error.empty()) return failedGet(url, target.error);
    std::string current = url;
    std::string referer;
    bool overallSpent = false;
    for (int requests = 1;; ++requests) {
        if (schemeRefused(schemes_, target)) {
            return failedGet(current, kPlainHttpRefused);
        }
        // What the next hop's own check of the time left says, when the last one used it up.
        if (overallSpent) {
            return failedGet(current,
                             "timeout: no response within " + DescribeLimit(limits_.overall));
        }
        HopResult hop = requestAlongRoutes(context, current, target, referer);
        if (hop.done) return std::move(hop.outcome);
        Redirect next = FollowRedirect(current, hop.code, hop.location, requests);
        if (!next.error.empty())
            return failedGet(next.url.empty() ? current : next.url, next.error);
        overallSpent = hop.overallSpent;
        target = ParseRequestTarget(next.url);
        current = std::move(next.url);
        referer = std::move(next.referer);
    }
}

}  // namespace kestrun
