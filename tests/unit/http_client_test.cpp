// The HTTP client against tiny local servers (plain HTTP on 127.0.0.1, so no proxy and no
// certificates), with short limits. Redirects, proxies and TLS are covered end to end.

#include "http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "common/unique_fd.h"
#include "http/connection_phases.h"
#include "http/curl_options.h"
#include "http/gzip.h"
#include "tests/unit/case_name.h"
#include "tests/unit/gzip_encode.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

/// A listening socket on 127.0.0.1 with a free port.
UniqueFd listenLocal(int* port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return UniqueFd();
    }
    *port = ntohs(address.sin_port);
    return fd;
}

/// Serves one scripted reply per request, in order, on keep-alive connections; each reply
/// waits `delay` first, and may close its connection once written. Counts the connections it
/// accepted.
class ScriptedServer {
  public:
    struct Reply {
        std::chrono::milliseconds delay;
        std::string text;
        bool close = false;  ///< close the connection after the reply
    };

    explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        listener_ = listenLocal(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_; }

  private:
    bool waitReadable(int fd) {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        size_t next = 0;
        std::vector<UniqueFd> clients;
        while (next < replies_.size() && waitReadable(listener_.get())) {
            clients.emplace_back(::accept(listener_.get(), nullptr, nullptr));
            ++connections_;
            int fd = clients.back().get();
            std::string request;
            while (next < replies_.size() && waitReadable(fd)) {
                char buffer[4096];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                if (request.find("\r\n\r\n") == std::string::npos) continue;
                request.clear();
                const Reply& reply = replies_[next++];
                for (auto waited = 0ms; waited < reply.delay && !stop_; waited += 10ms) {
                    std::this_thread::sleep_for(10ms);
                }
                if (::write(fd, reply.text.data(), reply.text.size()) < 0) break;
                if (reply.close) {
                    clients.back().reset();
                    break;
                }
            }
        }
        while (!stop_) std::this_thread::sleep_for(10ms);  // keep connections open
    }

    std::vector<Reply> replies_;
    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpLimits shortLimits() {
    HttpLimits limits;
    limits.connect = 1s;
    limits.tlsHandshake = 1s;
    limits.tunnel = 1s;
    return limits;
}

struct Collected {
    std::vector<StatusLine> heads;
    std::string body;
};

HttpOutcome get(HttpClient& client, const std::string& url, Collected* collected,
                bool accept = true) {
    return client.Get(
        url,
        [&](const StatusLine& head) {
            collected->heads.push_back(head);
            return accept;
        },
        [&](std::string_view piece) {
            collected->body.append(piece);
            return std::string();
        });
}

TEST(HttpClientTest, SlowReplyOnAReusedConnectionIsNoConnectTimeout) {
    // The second request reuses the first one's connection, so no connect phase runs for
    // it: waiting longer than the connect limit for its reply is fine. The reply comes well
    // after the limit plus the second that libcurl may let pass between two progress calls.
    ScriptedServer server({{0ms, ok("first")}, {1500ms, ok("second")}});
    HttpLimits limits = shortLimits();
    limits.connect = 200ms;
    HttpClient client(limits);
    Collected first, second;
    HttpOutcome a = get(client, server.url("/a"), &first);
    HttpOutcome b = get(client, server.url("/b"), &second);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, ClientsShareConnections) {
    ScriptedServer server({{0ms, ok("one")}, {0ms, ok("two")}});
    Collected first, second;
    {
        HttpClient client(shortLimits());
        EXPECT_EQ(get(client, server.url("/one"), &first).error, "");
    }
    HttpClient other(shortLimits());
    EXPECT_EQ(get(other, server.url("/two"), &second).error, "");
    EXPECT_EQ(second.body, "two");
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, HeadDecidesWhetherTheBodyIsRead) {
    ScriptedServer server({{0ms, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}});
    HttpClient client(shortLimits());
    Collected collected;
    HttpOutcome outcome = get(client, server.url("/x"), &collected, /*accept=*/false);
    EXPECT_EQ(outcome.error, "");
    EXPECT_FALSE(outcome.bodyRead);
    EXPECT_EQ(outcome.head.code, 404);
    EXPECT_EQ(outcome.head.statusText, "404 Not Found");
    ASSERT_EQ(collected.heads.size(), 1u);
    EXPECT_EQ(collected.body, "");
}

TEST(HttpClientTest, InterimRepliesAreSkipped) {
    ScriptedServer server({{0ms, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok("body")}});
    HttpClient client(shortLimits());
    Collected collected;
    HttpOutcome outcome = get(client, server.url("/x"), &collected);
    EXPECT_EQ(outcome.error, "");
    ASSERT_EQ(collected.heads.size(), 1u);
    EXPECT_EQ(collected.heads[0].statusText, "200 OK");
    EXPECT_EQ(collected.body, "body");
}

TEST(HttpClientTest, KeptHeaderValuesAreBounded) {
    // A server cannot make the client keep a header value of any size it likes.
    const std::string longLocation = "/" + std::string(9000, 'a');
    // Five lines (newer libcurl refuses more codings itself) joined past the bound.
    std::string manyCodings = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 5; ++i)
        manyCodings += "Content-Encoding: " + std::string(2000, 'x') + "\r\n";
    manyCodings += "Content-Length: 0\r\n\r\n";
    struct {
        std::string reply;
        std::string cause;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: " + longLocation + "\r\nContent-Length: 0\r\n\r\n",
         "Location header longer than 8192 bytes"},
        {manyCodings, "Content-Encoding header longer than 8192 bytes"},
    };
    for (const auto& c : cases) {
        ScriptedServer server({{0ms, c.reply}});
        HttpClient client(shortLimits());
        Collected collected;
        const std::string url = server.url("/x");
        EXPECT_EQ(get(client, url, &collected).error, "Get \"" + url + "\": " + c.cause);
        EXPECT_TRUE(collected.heads.empty());
    }
}

TEST(HttpClientTest, ExceptionsInCallbacksReachTheCallerAfterTheTransfer) {
    // Running out of memory inside a libcurl callback must not unwind through libcurl (that
    // ends in std::terminate); the client rethrows it once the transfer has stopped.
    for (bool inSink : {false, true}) {
        ScriptedServer server({{0ms, ok("body")}});
        HttpClient client(shortLimits());
        EXPECT_THROW(client.Get(
                         server.url("/x"),
                         [&](const StatusLine&) {
                             if (!inSink) throw std::bad_alloc();
                             return true;
                         },
                         [](std::string_view) -> std::string { throw std::bad_alloc(); }),
                     std::bad_alloc)
            << (inSink ? "sink" : "head handler");
    }
}

TEST(HttpClientTest, SinkErrorStopsTheBody) {
    ScriptedServer server({{0ms, ok(std::string(100000, 'x'))}});
    HttpClient client(shortLimits());
    HttpOutcome outcome = client.Get(
        server.url("/x"),
        [](const StatusLine&) { return true; },
        [](std::string_view) { return std::string("write /tmp/p: No space left on device"); });
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.bodyRead);
    EXPECT_EQ(outcome.bodyError, "write /tmp/p: No space left on device");
}

/// A reply of `status` with `headers` and `body` (Content-Length set from it).
std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct EncodingCase : NamedCase {
    std::vector<std::string> replies;  ///< in order: redirects to /next, then the final one
    std::string body;                  ///< what the sink receives
    std::string bodyError;
    bool partial = false;  ///< the sink receives a shorter prefix of `body`, not all of it
};

class HttpClientEncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(HttpClientEncodingTest, SinkSeesTheDecodedBody) {
    const EncodingCase& c = GetParam();
    std::vector<ScriptedServer::Reply> replies;
    for (const std::string& text : c.replies) replies.push_back({0ms, text});
    ScriptedServer server(replies);
    HttpClient client(shortLimits());
    Collected collected;
    HttpOutcome outcome = get(client, server.url("/x"), &collected);
    EXPECT_EQ(outcome.error, "") << c.name;
    EXPECT_TRUE(outcome.bodyRead) << c.name;
    EXPECT_EQ(outcome.bodyError, c.bodyError) << c.name;
    if (c.partial) {
        EXPECT_LT(collected.body.size(), c.body.size()) << c.name;
        EXPECT_TRUE(c.body.compare(0, collected.body.size(), collected.body) == 0) << c.name;
    } else {
        EXPECT_TRUE(collected.body == c.body)
            << c.name << ": " << collected.body.size() << " bytes";
    }
}

const std::string kPlain = "{\"agenturl\": \"https://files.tarvex.example/Tarvex.pkg\"}\n";
const std::string kLarge(1 << 20, 'p');
const std::string kGzipped = GzipEncode(kPlain);
const std::string kLargeGzipped = GzipEncode(kLarge);

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpClientEncodingTest,
    testing::Values(
        EncodingCase{"no encoding", {ok(kPlain)}, kPlain, ""},
        EncodingCase{
            "identity", {reply("200 OK", "Content-Encoding: identity\r\n", kPlain)}, kPlain, ""},
        EncodingCase{"gzip", {reply("200 OK", "Content-Encoding: gzip\r\n", kGzipped)}, kPlain, ""},
        EncodingCase{"large gzip",
                     {reply("200 OK", "Content-Encoding: gzip\r\n", kLargeGzipped)},
                     kLarge,
                     ""},
        EncodingCase{"name and value in other cases",
                     {reply("200 OK", "content-encoding:  GZip \r\n", kGzipped)},
                     kPlain,
                     ""},
        EncodingCase{"two members",
                     {reply("200 OK", "Content-Encoding: gzip\r\n", kGzipped + kGzipped)},
                     kPlain + kPlain,
                     ""},
        // Content-Length matches the bytes sent: only the gzip stream shows what is missing.
        EncodingCase{"gzip cut in half",
                     {reply("200 OK", "Content-Encoding: gzip\r\n",
                            kLargeGzipped.substr(0, kLargeGzipped.size() / 2))},
                     kLarge,
                     std::string(kGzipEndedEarly),
                     /*partial=*/true},
        EncodingCase{"gzip without its length",
                     {reply("200 OK", "Content-Encoding: gzip\r\n",
                            kGzipped.substr(0, kGzipped.size() - 4))},
                     kPlain,
                     std::string(kGzipEndedEarly)},
        EncodingCase{"empty gzip body",
                     {reply("200 OK", "Content-Encoding: gzip\r\n", "")},
                     "",
                     std::string(kGzipEndedEarly)},
        // The data arrives whole; only the check at its end fails, and that fails the body.
        EncodingCase{"bad check value",
                     {reply("200 OK", "Content-Encoding: gzip\r\n",
                            kGzipped.substr(0, kGzipped.size() - 8) + "XXXX" +
                                kGzipped.substr(kGzipped.size() - 4))},
                     kPlain,
                     "gzip: incorrect data check"},
        // Any label but the one coding gzip: the bytes as sent, whatever they hold.
        EncodingCase{
            "x-gzip", {reply("200 OK", "Content-Encoding: x-gzip\r\n", kGzipped)}, kGzipped, ""},
        EncodingCase{"a charset given as the coding",
                     {reply("200 OK", "Content-Encoding: utf-8\r\n", kPlain)},
                     kPlain,
                     ""},
        EncodingCase{"brotli",
                     {reply("200 OK", "Content-Encoding: br\r\n", "\x0b\x02\x80")},
                     "\x0b\x02\x80",
                     ""},
        EncodingCase{
            "deflate", {reply("200 OK", "Content-Encoding: deflate\r\n", kPlain)}, kPlain, ""},
        EncodingCase{"gzip twice",
                     {reply("200 OK", "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
                            GzipEncode(kGzipped))},
                     GzipEncode(kGzipped),
                     ""},
        // libcurl builds no decoders of its own for a list of codings, however long: the
        // bytes as sent, like any other list (no "more than 5 content encodings" refusal).
        EncodingCase{
            "a list of six codings",
            {reply("200 OK", "Content-Encoding: gzip, gzip, gzip, gzip, gzip, gzip\r\n", kGzipped)},
            kGzipped,
            ""},
        // Only the final response's own headers count.
        EncodingCase{"encoding of a redirect",
                     {reply("302 Found", "Location: /next\r\nContent-Encoding: br\r\n", "moved"),
                      reply("200 OK", "Content-Encoding: gzip\r\n", kGzipped)},
                     kPlain,
                     ""},
        EncodingCase{"encoding of an interim reply",
                     {"HTTP/1.1 103 Early Hints\r\nContent-Encoding: gzip\r\n\r\n" + ok(kPlain)},
                     kPlain,
                     ""}),
    CaseName());

TEST(HttpClientTest, RedirectIsFollowedWhateverBecameOfItsBody) {
    // A redirect's body is read up to 2 KiB and dropped: neither a body that ends before its
    // Content-Length nor one cut off at the allowance stops the chain. The next request goes
    // out on a new connection where the old one is no longer usable.
    const std::string shortBody =
        "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 100\r\n\r\nabc";
    struct {
        const char* name;
        ScriptedServer::Reply redirect;
        int connections;
    } cases[] = {
        {"cut short, connection closed", {0ms, shortBody, /*close=*/true}, 2},
        {"longer than the allowance",
         {0ms, reply("301 Moved Permanently", "Location: /next\r\n", std::string(100000, 'r'))},
         2},
        {"whole", {0ms, reply("307 Temporary Redirect", "Location: /next\r\n", "moved")}, 1},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.redirect, {0ms, ok("package")}});
        HttpClient client(shortLimits());
        Collected collected;
        HttpOutcome outcome = get(client, server.url("/x"), &collected);
        EXPECT_EQ(outcome.error, "") << c.name;
        EXPECT_EQ(outcome.bodyError, "") << c.name;
        EXPECT_EQ(collected.body, "package") << c.name;
        EXPECT_EQ(server.connections(), c.connections) << c.name;
    }
}

TEST(HttpClientTest, FinalBodyCutShortIsABodyError) {
    ScriptedServer server(
        {{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", /*close=*/true}});
    HttpClient client(shortLimits());
    Collected collected;
    HttpOutcome outcome = get(client, server.url("/x"), &collected);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.bodyError, "transfer closed with 97 bytes remaining to read");
    EXPECT_EQ(collected.body, "abc");
}

TEST(HttpClientTest, RedirectCutShortBeforeItsHeadersEndIsAFailure) {
    // Without a complete header block there is no redirect to follow.
    ScriptedServer server({{0ms, "HTTP/1.1 302 Found\r\nLocation: /next\r\n", true}});
    HttpClient client(shortLimits());
    Collected collected;
    const std::string url = server.url("/x");
    HttpOutcome outcome = get(client, url, &collected);
    EXPECT_TRUE(outcome.error.starts_with("Get \"" + url + "\": ")) << outcome.error;
    EXPECT_TRUE(collected.heads.empty());
}

TEST(HttpClientTest, OverallLimitCoversWaitingForTheReply) {
    ScriptedServer server({{3000ms, ok("late")}});
    HttpLimits limits = shortLimits();
    limits.overall = 200ms;
    HttpClient client(limits);
    Collected collected;
    HttpOutcome outcome = get(client, server.url("/slow"), &collected);
    EXPECT_EQ(outcome.error,
              "Get \"" + server.url("/slow") + "\": timeout: no complete response within 200 ms");
    EXPECT_TRUE(collected.heads.empty());
}

TEST(HttpClientTest, TlsHandshakeLimit) {
    // The kernel completes TCP for a listener that never accepts: the handshake then stalls.
    int port = 0;
    UniqueFd silent = listenLocal(&port);
    ASSERT_TRUE(silent);
    HttpLimits limits = shortLimits();
    limits.tlsHandshake = 200ms;
    HttpClient client(limits);
    Collected collected;
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    HttpOutcome outcome = get(client, url, &collected);
    EXPECT_EQ(outcome.error,
              "Get \"" + url + "\": TLS handshake timeout: no handshake within 200 ms");
}

// The cases above use limits below a second; the product's own are whole seconds.
TEST(HttpClientTest, LimitsAsMessagesWriteThem) {
    const std::pair<std::chrono::milliseconds, std::string> cases[] = {
        {10s, "10 s"}, {1s, "1 s"}, {60s, "60 s"}, {200ms, "200 ms"}, {1500ms, "1500 ms"}};
    for (const auto& [limit, text] : cases) {
        EXPECT_EQ(DescribeLimit(limit), text) << limit.count();
    }
}

TEST(HttpClientTest, BadAddressesFailBeforeAnyRequest) {
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"", "Get \"\": unsupported protocol scheme \"\""},
        {"files.tarvex.example/Tarvex.pkg",
         "Get \"files.tarvex.example/Tarvex.pkg\": unsupported protocol scheme \"\""},
        {"ftp://files.tarvex.example/x",
         "Get \"ftp://files.tarvex.example/x\": unsupported protocol scheme \"ftp\""},
        {"https://", "Get \"https://\": invalid URL: no host"},
        {"https://host:99999/", "Get \"https://host:99999/\": invalid URL: bad port number"},
        // A control byte anywhere refuses the whole address, before anything is parsed: a NUL
        // would otherwise cut it short where libcurl takes it.
        {"https://127.0.0.1/a\0b"s,
         "parse \"https://127.0.0.1/a\0b\": net/url: invalid control character in URL"s},
        {"https://127.0.0.1/a\nb",
         "parse \"https://127.0.0.1/a\nb\": net/url: invalid control character in URL"},
        {"https://127.0.0.1/\ta",
         "parse \"https://127.0.0.1/\ta\": net/url: invalid control character in URL"},
        {"https://127.0.0.1/\x7f",
         "parse \"https://127.0.0.1/\x7f\": net/url: invalid control character in URL"},
        {"\x1f", "parse \"\x1f\": net/url: invalid control character in URL"},
        {"ftp://a/\r", "parse \"ftp://a/\r\": net/url: invalid control character in URL"},
    };
    HttpClient client(shortLimits());
    for (const Case& c : cases) {
        Collected collected;
        EXPECT_EQ(get(client, c.url, &collected).error, c.error);
        EXPECT_TRUE(collected.heads.empty());
        EXPECT_EQ(client.Route(c.url).error, c.error);  // the same checks, nothing sent
    }
}

TEST(HttpClientTest, RouteIsTheProxyChoiceOfTheFirstRequest) {
    const ProxyEnvironment proxies{.httpsProxy = "http://alice:s3cret@proxy.corp.example:3128",
                                   .httpProxy = "proxy.corp.example:3129",
                                   .noProxy = "files.tarvex.example"};
    HttpClient client({}, proxies);
    ProxyChoice tunnelled = client.Route("https://versions.prod.tarvex.example/api/");
    ASSERT_TRUE(tunnelled.proxy) << tunnelled.error;
    EXPECT_EQ(tunnelled.proxy->port, 3128);
    EXPECT_EQ(tunnelled.proxy->userinfo, "alice:s3cret");
    ProxyChoice plain = client.Route("http://cdn.tarvex.example/Tarvex.pkg");
    ASSERT_TRUE(plain.proxy) << plain.error;
    EXPECT_EQ(plain.proxy->port, 3129);
    ProxyChoice excluded = client.Route("https://files.tarvex.example/Tarvex.pkg");
    EXPECT_FALSE(excluded.proxy);
    EXPECT_EQ(excluded.error, "");

    const std::string refused =
        "Get \"http://cdn.tarvex.example/Tarvex.pkg\": refusing a plain http address: this build "
        "of kestrun fetches https addresses only";
    EXPECT_EQ(HttpClient({}, proxies, SchemePolicy::kHttpsOnly)
                  .Route("http://cdn.tarvex.example/Tarvex.pkg")
                  .error,
              refused);
    // Under CGI the HTTP proxy is refused, as the request itself would be.
    ProxyEnvironment cgi = proxies;
    cgi.cgi = true;
    EXPECT_TRUE(HttpClient({}, cgi)
                    .Route("http://cdn.tarvex.example/x")
                    .error.starts_with("Get \"http://cdn.tarvex.example/x\": "));
}

// ---- A PAC's routes ------------------------------------------------------------------------

struct PacRouteCase : NamedCase {
    std::string url;
    std::string noProxy;
    PacLookup lookup;                // what the PAC answers
    std::vector<std::string> asked;  // "url | host" of each question, in order
    std::string proxy;               // "scheme://host:port" of the route, "" for direct
    std::string error;
};

class PacRouteTest : public testing::TestWithParam<PacRouteCase> {};

TEST_P(PacRouteTest, RouteAsksThePacAboutSchemeHostAndPortOnly) {
    const PacRouteCase& c = GetParam();
    std::vector<std::string> asked;
    ProxyEnvironment proxies;
    proxies.noProxy = c.noProxy;
    proxies.pac = [&](const std::string& url, const std::string& host) {
        asked.push_back(url + " | " + host);
        return c.lookup;
    };
    ProxyChoice route = HttpClient({}, proxies).Route(c.url);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(route.error, c.error);
    EXPECT_EQ(route.proxy ? route.proxy->scheme + "://" + route.proxy->host + ":" +
                                std::to_string(route.proxy->port)
                          : "",
              c.proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacRouteTest,
    testing::Values(
        PacRouteCase{"path query and capitals stay out",
                     "https://Versions.PROD.tarvex.example/api/get?orgid=42&realm=prod",
                     "",
                     {"PROXY proxy.corp.example:3128", ""},
                     {"https://versions.prod.tarvex.example/ | versions.prod.tarvex.example"},
                     "http://proxy.corp.example:3128",
                     ""},
        PacRouteCase{"a port other than the default is kept",
                     "http://cdn.tarvex.example:8080/x",
                     "",
                     {"DIRECT", ""},
                     {"http://cdn.tarvex.example:8080/ | cdn.tarvex.example"},
                     "",
                     ""},
        PacRouteCase{"the default port written out is not",
                     "https://cdn.tarvex.example:443/x",
                     "",
                     {"SOCKS s:1080", ""},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "socks5://s:1080",
                     ""},
        PacRouteCase{"the first entry that can be tried",
                     "https://cdn.tarvex.example/x",
                     "",
                     {"QUIC q:1; HTTPS h:8443; PROXY p:1", ""},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "https://h:8443",
                     ""},
        PacRouteCase{"an empty answer is direct",
                     "https://cdn.tarvex.example/x",
                     "",
                     {"", ""},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "",
                     ""},
        PacRouteCase{"excluded hosts are not asked",
                     "https://files.tarvex.example/x",
                     "tarvex.example",
                     {"PROXY p:1", ""},
                     {},
                     "",
                     ""},
        PacRouteCase{
            "loopback is not asked", "http://127.0.0.1:9000/x", "", {"PROXY p:1", ""}, {}, "", ""},
        PacRouteCase{"an answer without a usable entry",
                     "https://cdn.tarvex.example/x",
                     "",
                     {"QUIC q:1", ""},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "",
                     "Get \"https://cdn.tarvex.example/x\": the proxy auto-configuration answered "
                     "\"QUIC q:1\", which names no proxy kestrun can use"},
        PacRouteCase{"a long unusable answer is shown cut",
                     "https://cdn.tarvex.example/x",
                     "",
                     {std::string(300, 'Q') + "\n", ""},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "",
                     "Get \"https://cdn.tarvex.example/x\": the proxy auto-configuration answered "
                     "\"" +
                         std::string(256, 'Q') + "...\", which names no proxy kestrun can use"},
        PacRouteCase{"the PAC's own error",
                     "https://cdn.tarvex.example/x",
                     "",
                     {"", "no answer within 10 s"},
                     {"https://cdn.tarvex.example/ | cdn.tarvex.example"},
                     "",
                     "Get \"https://cdn.tarvex.example/x\": no answer within 10 s"}),
    CaseName());

/// A port on 127.0.0.1 where nothing listens: a connection to it is refused.
int deadPort() {
    int port = 0;
    UniqueFd listener = listenLocal(&port);
    return port;  // closed as `listener` goes
}

/// A client whose PAC answers `answer` for every request.
ProxyEnvironment pacAnswering(std::string answer) {
    ProxyEnvironment proxies;
    proxies.pac = [answer](const std::string&, const std::string&) {
        return PacLookup{answer, ""};
    };
    return proxies;
}

TEST(HttpClientTest, PacEntriesGiveWayOnlyWhenTheirProxyCannotBeReached) {
    // The scripted server stands in for an HTTP proxy: a plain-http request reaches it in
    // absolute form, and its reply is the proxy's.
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
    const std::string dead2 = "127.0.0.1:" + std::to_string(deadPort());
    const std::string url = "http://pac-target.example/x";
    {
        ScriptedServer proxy({{0ms, ok("through the second")}});
        const std::string live = proxy.url("").substr(std::string("http://").size());
        HttpClient client(shortLimits(), pacAnswering("PROXY " + dead + "; PROXY " + live));
        Collected collected;
        HttpOutcome outcome = get(client, url, &collected);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(collected.body, "through the second");
        EXPECT_EQ(proxy.connections(), 1);
    }
    {
        // A proxy that answers, whatever it answers, ends the request.
        ScriptedServer proxy({{0ms,
                               "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Content-Length: 0\r\n\r\n"}});
        const std::string live = proxy.url("").substr(std::string("http://").size());
        ScriptedServer next({{0ms, ok("never")}});
        const std::string other = next.url("").substr(std::string("http://").size());
        HttpClient client(shortLimits(), pacAnswering("PROXY " + live + "; PROXY " + other));
        Collected collected;
        HttpOutcome outcome = get(client, url, &collected);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.head.code, 407);
        EXPECT_EQ(next.connections(), 0);
    }
    {
        HttpClient client(shortLimits(), pacAnswering("PROXY " + dead + "; PROXY " + dead2));
        Collected collected;
        HttpOutcome outcome = get(client, url, &collected);
        const std::string start = "Get \"" + url +
                                  "\": no entry of the proxy auto-configuration's answer could be "
                                  "used: PROXY " +
                                  dead + " (";
        EXPECT_TRUE(outcome.error.starts_with(start)) << outcome.error;
        EXPECT_NE(outcome.error.find("); PROXY " + dead2 + " ("), std::string::npos)
            << outcome.error;
        EXPECT_TRUE(collected.heads.empty());
    }
}

TEST(HttpClientTest, HttpsOrLoopbackHttpRefusesPlainHttpBeyondTheMac) {
    HttpClient client({}, {}, SchemePolicy::kHttpsOrLoopbackHttp);
    for (const char* url : {"http://127.0.0.1:9000/p.pac",
                            "http://localhost/p.pac",
                            "http://[::1]:9000/p.pac",
                            "https://pac.corp.example/p.pac"}) {
        EXPECT_EQ(client.Route(url).error, "") << url;
    }
    EXPECT_EQ(client.Route("http://pac.corp.example/p.pac").error,
              "Get \"http://pac.corp.example/p.pac\": refusing a plain http address: this build "
              "of kestrun fetches https addresses only");
}

TEST(CurlOptionsTest, HandleSpeaksOnlyHttpAndHttps) {
    // The client refuses other schemes before libcurl sees them; libcurl refuses them too, for
    // an address and for a Location it would follow. Nothing listens at the ftp address, so
    // a handle that allowed ftp would fail to connect instead.
    int ftpPort = 0;
    listenLocal(&ftpPort);  // closed again at once
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/";
    ScriptedServer server(
        {{0ms, "HTTP/1.1 302 Found\r\nLocation: " + ftp + "\r\nContent-Length: 0\r\n\r\n"},
         {0ms, ok("plain")}});

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(easy);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    auto drop = [](char*, size_t size, size_t count, void*) { return size * count; };
    auto quiet = [](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; };
    ASSERT_EQ(SetHandleOptions(easy.get(),
                               nullptr,
                               errorBuffer,
                               nullptr,
                               nullptr,
                               {+drop, +drop, +quiet, nullptr},
                               TlsBackend::kLibcurlDefault),
              "");
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);

    curl_easy_setopt(easy.get(), CURLOPT_URL, ftp.c_str());
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_UNSUPPORTED_PROTOCOL) << errorBuffer;

    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_URL, server.url("/redirect").c_str());
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_UNSUPPORTED_PROTOCOL) << errorBuffer;

    curl_easy_setopt(easy.get(), CURLOPT_URL, server.url("/plain").c_str());
    EXPECT_EQ(curl_easy_perform(easy.get()), CURLE_OK) << errorBuffer;
}

TEST(CurlOptionsTest, TrustFollowsTheTlsBackend) {
    // Secure Transport: libcurl's compiled-in CA file and directory are cleared, for servers
    // and for HTTPS proxies, so the keychains decide. Any other answer of curl_global_sslset
    // (a libcurl without Secure Transport, or without TLS) leaves libcurl's default backend
    // with its own store, the only trust it has.
    struct Case {
        CURLsslset answer;
        std::vector<std::string> cleared;
    };
    const std::vector<std::string> all = {
        "CURLOPT_CAINFO", "CURLOPT_CAPATH", "CURLOPT_PROXY_CAINFO", "CURLOPT_PROXY_CAPATH"};
    const Case cases[] = {{CURLSSLSET_OK, all},
                          {CURLSSLSET_UNKNOWN_BACKEND, {}},
                          {CURLSSLSET_NO_BACKENDS, {}},
                          {CURLSSLSET_TOO_LATE, {}}};
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const ClearedOption& cleared : CaOptionsToClear(BackendAfterSslset(c.answer))) {
            names.push_back(cleared.name);
            // Secure Transport reads no CA directory, and libcurl refuses those options there.
            EXPECT_EQ(cleared.refusedWhenUnused, names.back().ends_with("CAPATH")) << c.answer;
        }
        EXPECT_EQ(names, c.cleared) << c.answer;
    }
    // The handle takes the cleared options (this libcurl reads a CA directory too).
    for (TlsBackend backend : {TlsBackend::kSecureTransport, TlsBackend::kLibcurlDefault}) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                                 &curl_easy_cleanup);
        ASSERT_TRUE(easy);
        char errorBuffer[CURL_ERROR_SIZE] = {};
        EXPECT_EQ(SetHandleOptions(easy.get(),
                                   nullptr,
                                   errorBuffer,
                                   nullptr,
                                   nullptr,
                                   {nullptr, nullptr, nullptr, nullptr},
                                   backend),
                  "");
    }
}

}  // namespace
}  // namespace kestrun
