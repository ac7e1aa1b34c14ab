#pragma once

// The proxy environment, the exclusion list and the proxy choice of each request.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun {

/// What a proxy auto-configuration (PAC) script says about one request: FindProxyForURL's
/// answer, or why there is none (the request then fails with that error).
struct [[nodiscard]] PacLookup {
    std::string answer;
    std::string error;
};

/// Asks the Mac's PAC script about `url` ("scheme://host[:port]/", no path or query) and `host`
/// (lower case).
using PacFinder = std::function<PacLookup(const std::string& url, const std::string& host)>;

/// The proxy variables as the environment holds them; each is the first non-empty of its
/// upper-case and lower-case name.
struct ProxyEnvironment {
    std::string httpsProxy{};  ///< HTTPS_PROXY, then https_proxy
    std::string httpProxy{};   ///< HTTP_PROXY, then http_proxy
    std::string noProxy{};     ///< NO_PROXY, then no_proxy
    bool cgi = false;          ///< REQUEST_METHOD is set (even to the empty text)
    /// Set by the driver when the Mac's proxy comes from a PAC script (and so no proxy variable
    /// is set): each request not excluded by `noProxy` or loopback asks it for its proxies.
    PacFinder pac{};
};

/// Reads the settings through `lookup` (getenv's contract: nullptr when unset).
ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& lookup);

/// A proxy address. `scheme` is lower case; `port` is explicit or the scheme's default.
struct ProxyUrl {
    std::string scheme;    ///< "http", "https", "socks5", "socks5h" or another (unsupported)
    std::string userinfo;  ///< "user:password" as written (percent-encoded), or empty
    std::string host;      ///< IPv6 literals keep their brackets
    int port = 0;
};

/// Reads a proxy variable's value. A value without "://" is an HTTP proxy ("host:port");
/// a missing port is the scheme's default (http 80, https 443, socks5 and socks4a 1080); a host
/// name's percent-escapes are decoded. Returns nothing for a value that cannot be read as an
/// address: a blank or control character or an invalid percent-escape anywhere, no host, a
/// host name with a character no host name has, an unclosed "[" or a bad IPv6 literal, a
/// port that is not a number from 1 to 65535. Such a value means no proxy.
std::optional<ProxyUrl> ParseProxyUrl(std::string_view value);

/// The proxy for libcurl's CURLOPT_PROXY. "socks5" becomes "socks5h": the proxy resolves the
/// host name, as the name-based exclusion rules assume.
std::string ProxyUrlForCurl(const ProxyUrl& proxy);

/// `text` with `proxy`'s password replaced by kPasswordMask in each form it can take
/// there: as written in the variable, with its percent-escapes decoded (as libcurl sends it),
/// escaped as ProxyUrlForCurl hands it to libcurl (which names the whole proxy address in
/// some of its messages), and inside the base64 of the Basic credentials libcurl sends (which
/// a proxy may quote in its refusal), with and without its padding. The user name stays
/// beside a password; a user name given alone ("http://token@proxy") is masked in the same
/// forms. A proxy without user information, or with an empty password, leaves `text` as it is.
std::string HideProxyPassword(std::string_view text, const ProxyUrl& proxy);

/// True when a request to `host`:`port` must not use a proxy: `localhost`, loopback literals
/// (127.0.0.0/8, ::1), or a match in the comma-separated exclusion list `noProxy`. Entries
/// are trimmed and compared case-insensitively: "*" excludes everything; a name matches
/// itself and its subdomains; a leading "." or "*." matches subdomains only; an IP literal
/// matches that address; a prefix ("10.0.0.0/8") matches only hosts written as IP literals;
/// an entry's ":port" must equal `port`.
bool BypassProxy(std::string_view noProxy, std::string_view host, int port);

/// The outcome of the proxy rules for one request.
struct [[nodiscard]] ProxyChoice {
    std::optional<ProxyUrl> proxy;  ///< none: direct
    std::string error;              ///< non-empty: the request must fail with this error
};

/// Chooses the proxy for a request of `scheme` ("http"/"https") to `host`:`port`. https uses
/// the HTTPS proxy, or, when `httpsViaHttpProxy` and no HTTPS proxy is set, the HTTP proxy;
/// http uses the HTTP proxy. Under CGI a request that would use the HTTP proxy fails, since
/// HTTP_PROXY can then come from a client's "Proxy:" header.
ProxyChoice ChooseProxy(const ProxyEnvironment& settings, std::string_view scheme,
                        std::string_view host, int port, bool httpsViaHttpProxy);

}  // namespace kestrun
