#include "common/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "common/ascii_trim.h"
#include "common/build_info.h"
#include "common/gzip.h"
#include "common/http_status.h"
#include "common/proxy_env.h"
#include "common/url.h"

namespace kestrun {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRequests = 10;
/// Body bytes of a redirect response read (and dropped) before the transfer is cut.
constexpr size_t kRedirectBodyAllowance = 2048;
/// The most bytes a header value that the client keeps (Location, Content-Encoding) may hold.
/// Older libcurl (7.64.1, macOS 11's) puts no bound on a response's headers, so without one a
/// server could make these values grow without end.
constexpr size_t kMaxKeptHeaderValue = 8192;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

/// libcurl's global state, the connection cache every client shares, and the proxy
/// settings, read from the environment at the first request and kept for the process.
class SharedTransport {
  public:
    SharedTransport() {
#ifdef __APPLE__
        // TLS trust must be the Mac's own (keychains), which only Secure Transport gives;
        // this must happen before curl_global_init.
        CURLsslset selected = curl_global_sslset(CURLSSLBACKEND_SECURETRANSPORT, nullptr, nullptr);
        if (selected != CURLSSLSET_OK) {
            initError_ =
                "libcurl cannot use the Secure Transport TLS backend (curl_global_sslset: " +
                std::to_string(static_cast<int>(selected)) + ")";
            return;
        }
#endif
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            initError_ = "curl_global_init failed";
            return;
        }
        globalInit_ = true;
        share_ = curl_share_init();
        // Without a shared cache each client keeps its own connections: slower, still right.
        if (share_ != nullptr &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    ~SharedTransport() {
        if (share_ != nullptr) curl_share_cleanup(share_);
        if (globalInit_) curl_global_cleanup();
    }
    SharedTransport(const SharedTransport&) = delete;
    SharedTransport& operator=(const SharedTransport&) = delete;

    const std::string& initError() const {
        return initError_;
    }
    CURLSH* share() const {
        return share_;
    }
    const ProxySettings& proxies() {
        if (!proxiesRead_) {
            proxies_ = ReadProxySettings([](const char* name) { return std::getenv(name); });
            proxiesRead_ = true;
        }
        return proxies_;
    }

  private:
    std::string initError_;
    bool globalInit_ = false;
    CURLSH* share_ = nullptr;
    bool proxiesRead_ = false;
    ProxySettings proxies_;
};

SharedTransport& sharedTransport() {
    static SharedTransport transport;
    return transport;
}

std::string describe(milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

/// Where a request goes, as the proxy rules need it.
struct Target {
    std::string scheme;
    std::string host;
    int port = 0;
};

/// Reads `url` as a request address; returns the cause when it cannot be requested.
std::string parseTarget(const std::string& url, Target* target) {
    if (url.find("://") == std::string::npos) {
        size_t colon = url.find(':');
        std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
        return "unsupported protocol scheme \"" + scheme + "\"";
    }
    UrlPtr parsed(curl_url());
    if (!parsed) return "out of memory";
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return "invalid URL: " + UrlErrorText(rc);
    target->scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    for (char& c : target->scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (target->scheme != "http" && target->scheme != "https") {
        return "unsupported protocol scheme \"" + target->scheme + "\"";
    }
    target->host = urlPart(parsed.get(), CURLUPART_HOST);
    if (target->host.empty()) return "no Host in request URL";
    target->port = std::atoi(urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    return {};
}

/// Resolves a Location value against the current address.
std::string resolveLocation(const std::string& current, const std::string& location,
                            std::string* next) {
    UrlPtr url(curl_url());
    if (!url) return "out of memory";
    CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
        rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    if (rc != CURLUE_OK) return UrlErrorText(rc);
    *next = urlPart(url.get(), CURLUPART_URL);
    return next->empty() ? "malformed URL" : "";
}

/// The Referer for a request that follows `previous`: its address without user
/// information or fragment.
std::string refererFor(const std::string& previous) {
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, previous.c_str(),
                             CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return urlPart(url.get(), CURLUPART_URL);
}

bool isRedirect(int code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

/// The state of one request (one hop of a redirect chain), shared with libcurl's callbacks.
/// Callbacks never throw: they record what went wrong and return libcurl's abort value.
struct Hop {
    CURL* easy = nullptr;
    const HttpLimits* limits = nullptr;
    const HeadHandler* onHead = nullptr;
    const BodySink* sink = nullptr;
    Clock::time_point start;
    bool targetHttps = false;
    bool viaHttpProxy = false;  ///< an http(s) proxy: a new https connection opens a tunnel
    std::string peer;           ///< who we connect to, for messages ("host:port")

    // Connection phases of a new connection (sockets opened during this hop).
    std::vector<int> sockets;
    std::optional<Clock::time_point> tcpUp;
    std::optional<Clock::time_point> tunnelUp;
    bool connected = false;

    // Header blocks: CONNECT reply, interim 1xx, then the hop's response.
    bool atBlockStart = true;
    bool blockIsConnect = false;
    StatusLine block;
    std::string location;
    std::string contentEncoding;  ///< the block's Content-Encoding values, joined by ", "

    enum class Role { kNone, kRedirect, kFinal } role = Role::kNone;
    HttpHead head;
    std::string redirectLocation;
    bool accepted = false;
    std::unique_ptr<GzipDecoder> gzip;  ///< decodes an accepted gzip body for the sink
    size_t dropped = 0;
    bool redirectCut = false;

    std::string cause;  ///< why a callback stopped the transfer
    /// An exception a callback caught (running out of memory, say): libcurl's C frames must
    /// not be unwound, so it is rethrown once curl_easy_perform has returned.
    std::exception_ptr exception;
    std::string tunnelFailure;  ///< the proxy's reason phrase for a refused CONNECT
    std::string sinkError;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (hop.role != Hop::Role::kNone) return length;  // trailers
        if (hop.atBlockStart) {
            hop.atBlockStart = false;
            hop.block = ParseStatusLine(line);
            // The first reply on a new tunnelled connection is the proxy's answer to CONNECT.
            hop.blockIsConnect =
                hop.viaHttpProxy && hop.targetHttps && !hop.sockets.empty() && !hop.tunnelUp;
            hop.location.clear();
            hop.contentEncoding.clear();
            return length;
        }
        if (line == "\r\n" || line == "\n") {
            hop.atBlockStart = true;
            if (hop.blockIsConnect) {
                hop.tunnelUp = Clock::now();
                if (hop.block.code != 200) {
                    std::string_view reason = ReasonOf(hop.block.statusText);
                    hop.tunnelFailure =
                        reason.empty() ? "unknown status code" : std::string(reason);
                }
                return length;
            }
            if (hop.block.code >= 100 && hop.block.code < 200) return length;
            hop.connected = true;
            hop.head = {hop.block.code, hop.block.statusText};
            if (isRedirect(hop.block.code)) {
                hop.role = Hop::Role::kRedirect;
                hop.redirectLocation = hop.location;
                return length;
            }
            hop.role = Hop::Role::kFinal;
            hop.accepted = (*hop.onHead)(hop.head);
            if (!hop.accepted) return 0;  // 0 stops the transfer: the body stays unread
            // libcurl's own decoding is off: it does not notice a gzip body that stops early.
            // Only a body labelled with the one coding gzip is decoded; under any other label
            // (x-gzip, a list of codings, one never asked for) the bytes are passed on as sent.
            if (equalsIgnoringCase(TrimAsciiSpace(hop.contentEncoding), "gzip")) {
                hop.gzip = std::make_unique<GzipDecoder>(*hop.sink);
            }
            return length;
        }
        if (!hop.blockIsConnect) {
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view name = TrimAsciiSpace(line.substr(0, colon));
                std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
                if (equalsIgnoringCase(name, "location")) {
                    if (value.size() > kMaxKeptHeaderValue) {
                        hop.cause = "Location header longer than " +
                                    std::to_string(kMaxKeptHeaderValue) + " bytes";
                        return 0;
                    }
                    hop.location = std::string(value);
                } else if (equalsIgnoringCase(name, "content-encoding")) {
                    if (hop.contentEncoding.size() + value.size() + 2 > kMaxKeptHeaderValue) {
                        hop.cause = "Content-Encoding header longer than " +
                                    std::to_string(kMaxKeptHeaderValue) + " bytes";
                        return 0;
                    }
                    if (!hop.contentEncoding.empty()) hop.contentEncoding += ", ";
                    hop.contentEncoding += value;
                }
            }
        }
        return length;
    } catch (...) {
        hop.exception = std::current_exception();
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    if (hop.role == Hop::Role::kFinal && hop.accepted) {
        try {
            std::string_view piece(data, length);
            std::string error = hop.gzip ? hop.gzip->Write(piece) : (*hop.sink)(piece);
            if (error.empty()) return length;
            hop.sinkError = std::move(error);
        } catch (...) {
            hop.exception = std::current_exception();
        }
        return 0;
    }
    // A redirect's body: read a little so the connection can be kept, then give up on it.
    hop.dropped += length;
    if (hop.dropped <= kRedirectBodyAllowance) return length;
    hop.redirectCut = true;
    return 0;
}

/// libcurl bounds the whole connection phase with one limit; the progress callback (called
/// about once a second) times TCP, the proxy tunnel and the TLS handshake apart here.
/// Returns 1 to abort, with the cause in the hop.
int checkConnectionPhases(Hop& hop) {
    if (hop.connected) return 0;
    // The request is about to go out once the connection phase is over, also on a reused
    // connection (where libcurl leaves the connect times at zero).
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(hop.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
        pretransfer > 0) {
        hop.connected = true;
        return 0;
    }
    const Clock::time_point now = Clock::now();
    if (!hop.tcpUp) {
        for (int fd : hop.sockets) {
            sockaddr_storage address{};
            socklen_t size = sizeof address;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
                hop.tcpUp = now;
                break;
            }
        }
    }
    if (!hop.tcpUp) {
        if (now - hop.start <= hop.limits->connect) return 0;
        hop.cause = "no connection to " + hop.peer + " within " + describe(hop.limits->connect);
        return 1;
    }
    const bool tunnel = hop.viaHttpProxy && hop.targetHttps;
    if (tunnel && !hop.tunnelUp) {
        if (hop.limits->overall.count() != 0 || now - *hop.tcpUp <= hop.limits->tunnel) return 0;
        hop.cause =
            "proxy " + hop.peer + " did not answer CONNECT within " + describe(hop.limits->tunnel);
        return 1;
    }
    if (hop.targetHttps) {
        Clock::time_point since = tunnel ? *hop.tunnelUp : *hop.tcpUp;
        if (now - since > hop.limits->tlsHandshake) {
            hop.cause =
                "TLS handshake timeout: no handshake within " + describe(hop.limits->tlsHandshake);
            return 1;
        }
    }
    return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Hop& hop = *static_cast<Hop*>(user);
    try {
        return checkConnectionPhases(hop);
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
            hop.sockets.push_back(fd);
        } catch (...) {
            hop.exception = std::current_exception();
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
    }
    return fd;
}

/// Sets options and keeps the first failure, naming the option.
class Options {
  public:
    explicit Options(CURL* easy) : easy_(easy) {}
    template <typename T>
    void set(CURLoption option, const char* name, T value) {
        if (!failure_.empty()) return;
        CURLcode rc = curl_easy_setopt(easy_, option, value);
        if (rc != CURLE_OK) {
            failure_ = std::string("curl_easy_setopt(") + name + "): " + curl_easy_strerror(rc);
        }
    }
    const std::string& failure() const { return failure_; }

  private:
    CURL* easy_;
    std::string failure_;
};

#define KESTRUN_SETOPT(options, option, value) (options).set(option, #option, value)

}  // namespace

struct HttpClient::Handle {
    EasyPtr easy;
    SlistPtr headers;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {}

HttpClient::~HttpClient() = default;

HttpOutcome HttpClient::Get(const std::string& url, const HeadHandler& onHead,
                            const BodySink& sink) {
    HttpOutcome outcome;
    auto fail = [&outcome](const std::string& failedUrl, const std::string& cause) {
        outcome.error = "Get \"" + failedUrl + "\": " + cause;
        return outcome;
    };

    SharedTransport& transport = sharedTransport();
    if (!transport.initError().empty()) return fail(url, transport.initError());
    const ProxySettings& proxies = transport.proxies();

    if (!handle_) {
        auto handle = std::make_unique<Handle>();
        handle->easy.reset(curl_easy_init());
        if (!handle->easy) return fail(url, "curl_easy_init failed");
        // libcurl sends "Accept: */*" unless told not to; the server sees only our headers.
        handle->headers.reset(curl_slist_append(nullptr, "Accept:"));
        if (!handle->headers) return fail(url, "out of memory");
        Options options(handle->easy.get());
        if (transport.share() != nullptr) KESTRUN_SETOPT(options, CURLOPT_SHARE, transport.share());
        KESTRUN_SETOPT(options, CURLOPT_ERRORBUFFER, handle->errorBuffer);
        KESTRUN_SETOPT(options, CURLOPT_HTTPGET, 1L);
        KESTRUN_SETOPT(options, CURLOPT_FOLLOWLOCATION, 0L);
        // Proxies are decided here per hop; libcurl must not consult the environment.
        KESTRUN_SETOPT(options, CURLOPT_NOPROXY, "");
        KESTRUN_SETOPT(options, CURLOPT_USERAGENT, kUserAgent);
        KESTRUN_SETOPT(options, CURLOPT_HTTPHEADER, handle->headers.get());
        KESTRUN_SETOPT(options, CURLOPT_ACCEPT_ENCODING, "gzip");
        // The body is decoded here (GzipDecoder), which also reports a gzip stream cut short.
        KESTRUN_SETOPT(options, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        KESTRUN_SETOPT(options, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        KESTRUN_SETOPT(options, CURLOPT_HTTP09_ALLOWED, 0L);
        KESTRUN_SETOPT(options, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1));
        KESTRUN_SETOPT(options, CURLOPT_SSL_VERIFYPEER, 1L);
        KESTRUN_SETOPT(options, CURLOPT_SSL_VERIFYHOST, 2L);
        // A dead peer must not hold the download (which has no overall limit) forever.
        KESTRUN_SETOPT(options, CURLOPT_TCP_KEEPALIVE, 1L);
        KESTRUN_SETOPT(options, CURLOPT_TCP_KEEPIDLE, 30L);
        KESTRUN_SETOPT(options, CURLOPT_TCP_KEEPINTVL, 30L);
        KESTRUN_SETOPT(options, CURLOPT_HEADERFUNCTION, &onHeader);
        KESTRUN_SETOPT(options, CURLOPT_WRITEFUNCTION, &onBody);
        KESTRUN_SETOPT(options, CURLOPT_XFERINFOFUNCTION, &onProgress);
        KESTRUN_SETOPT(options, CURLOPT_NOPROGRESS, 0L);
        KESTRUN_SETOPT(options, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        if (!options.failure().empty()) return fail(url, options.failure());
        handle_ = std::move(handle);
    }
    CURL* easy = handle_->easy.get();

    const Clock::time_point start = Clock::now();
    const bool limited = limits_.overall.count() != 0;
    const Clock::time_point deadline = start + limits_.overall;
    // libcurl's own bound on the connection phase; the progress callback acts first.
    const milliseconds connectionPhase =
        limits_.connect + limits_.tunnel + limits_.tlsHandshake + std::chrono::seconds(5);

    std::string current = url;
    std::string referer;
    for (int requests = 0;; ++requests) {
        if (requests == kMaxRequests) return fail(current, "stopped after 10 redirects");
        Target target;
        if (std::string problem = parseTarget(current, &target); !problem.empty()) {
            return fail(current, problem);
        }
        ProxyChoice choice =
            ChooseProxy(proxies, target.scheme, target.host, target.port, kHttpsViaHttpProxy);
        if (!choice.error.empty()) return fail(current, choice.error);

        long timeoutMs = 0;
        if (limited) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return fail(current, "timeout: no response within " + describe(limits_.overall));
            timeoutMs = static_cast<long>(left.count());
        }

        Hop hop;
        hop.easy = easy;
        hop.limits = &limits_;
        hop.onHead = &onHead;
        hop.sink = &sink;
        hop.start = Clock::now();
        hop.targetHttps = target.scheme == "https";
        std::optional<ProxyUrl> proxy = ParseProxyUrl(choice.proxy);
        hop.viaHttpProxy = proxy && (proxy->scheme == "http" || proxy->scheme == "https");
        hop.peer = proxy ? proxy->host + ":" + std::to_string(proxy->port)
                         : target.host + ":" + std::to_string(target.port);

        Options options(easy);
        KESTRUN_SETOPT(options, CURLOPT_URL, current.c_str());
        KESTRUN_SETOPT(options, CURLOPT_PROXY, choice.proxy.c_str());
        KESTRUN_SETOPT(options, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());
        KESTRUN_SETOPT(options, CURLOPT_TIMEOUT_MS, timeoutMs);
        KESTRUN_SETOPT(options, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(connectionPhase.count()));
        KESTRUN_SETOPT(options, CURLOPT_HEADERDATA, static_cast<void*>(&hop));
        KESTRUN_SETOPT(options, CURLOPT_WRITEDATA, static_cast<void*>(&hop));
        KESTRUN_SETOPT(options, CURLOPT_XFERINFODATA, static_cast<void*>(&hop));
        KESTRUN_SETOPT(options, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&hop));
        if (!options.failure().empty()) return fail(current, options.failure());

        handle_->errorBuffer[0] = '\0';
        const CURLcode rc = curl_easy_perform(easy);
        if (hop.exception) std::rethrow_exception(hop.exception);

        // libcurl names the proxy, password and all, in some of its messages.
        auto withoutPassword = [&proxy](std::string text) {
            if (!proxy) return text;
            size_t colon = proxy->userinfo.find(':');
            if (colon == std::string::npos || colon + 1 == proxy->userinfo.size()) return text;
            const std::string password = proxy->userinfo.substr(colon + 1);
            for (size_t at = text.find(password); at != std::string::npos;
                 at = text.find(password, at + 5)) {
                text.replace(at, password.size(), "xxxxx");
            }
            return text;
        };
        auto causeOf = [&]() -> std::string {
            if (!hop.cause.empty()) return hop.cause;
            if (!hop.tunnelFailure.empty()) return hop.tunnelFailure;
            // With an overall limit, libcurl's time-out is that limit: its connection-phase
            // bound is longer.
            if (rc == CURLE_OPERATION_TIMEDOUT && limited) {
                return "timeout: no complete response within " + describe(limits_.overall);
            }
            if (handle_->errorBuffer[0] != '\0') return withoutPassword(handle_->errorBuffer);
            return curl_easy_strerror(rc);
        };

        if (hop.role == Hop::Role::kFinal) {
            outcome.head = hop.head;
            outcome.bodyRead = hop.accepted;
            if (hop.accepted && rc != CURLE_OK) {
                outcome.bodyError = hop.sinkError.empty() ? causeOf() : hop.sinkError;
            } else if (hop.accepted && hop.gzip) {
                outcome.bodyError = hop.gzip->Finish();
            }
            return outcome;
        }
        if (hop.role != Hop::Role::kRedirect || (rc != CURLE_OK && !hop.redirectCut)) {
            if (rc == CURLE_OK) return fail(current, "no response");
            return fail(current, causeOf());
        }
        if (hop.redirectLocation.empty()) {
            return fail(current,
                        std::to_string(hop.head.code) + " response missing Location header");
        }
        std::string next;
        if (std::string problem = resolveLocation(current, hop.redirectLocation, &next);
            !problem.empty()) {
            return fail(current, "failed to parse Location header \"" + hop.redirectLocation +
                                     "\": " + problem);
        }
        // No Referer from an https page to an http one.
        bool downgrade = hop.targetHttps && next.rfind("http://", 0) == 0;
        referer = downgrade ? std::string() : refererFor(current);
        current = next;
    }
}

}  // namespace kestrun
