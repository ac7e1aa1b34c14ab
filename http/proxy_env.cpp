#include "http/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace kestrun {
namespace {

std::string firstNonEmpty(const std::function<const char*(const char*)>& lookup, const char* upper,
                          const char* lower) {
    const char* value = lookup(upper);
    if (value == nullptr || *value == '\0') value = lookup(lower);
    return value == nullptr ? std::string() : std::string(value);
}

int defaultPort(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks4a") return 1080;
    return 80;
}

/// True when every "%" in `text` starts an escape of two hexadecimal digits.
bool hasValidEscapes(std::string_view text) {
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        if (!IsPercentEscapeAt(text, at)) return false;
    }
    return true;
}

/// `userinfo` as libcurl takes it: libcurl splits user and password at the first ":" and
/// refuses a raw "@" (or any other delimiter) in them, so those are escaped; the escapes
/// already written are kept.
std::string userinfoForCurl(std::string_view userinfo) {
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:%";
    std::string out;
    for (char c : userinfo) {
        if (IsAsciiAlnum(c) || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            AppendPercentEscaped(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

/// `bytes` in base64 (RFC 4648's alphabet, "=" padding), as Basic credentials are sent.
std::string Base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        unsigned int group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        }
        for (size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

/// True when `host` (decoded) is made only of what a host name can hold: ASCII letters,
/// digits, "-", "." and "_", and non-ASCII characters (international names) in UTF-8.
bool isHostName(std::string_view host) {
    for (size_t i = 0; i < host.size();) {
        const char c = host[i];
        if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_') {
            ++i;
        } else if (size_t length = Utf8CharLength(host.substr(i))) {
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

/// An IP address in 16 bytes, IPv4 as IPv4-mapped IPv6 (so both forms of one address match).
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::string copy(text);
    Address address{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, copy.c_str(), v4) == 1) {
        address[10] = address[11] = 0xff;
        std::memcpy(address.data() + 12, v4, 4);
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.data()) == 1) return address;
    return std::nullopt;
}

bool isIPv4Mapped(const Address& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
    if (isIPv4Mapped(a)) return a[12] == 127;
    Address one{};
    one[15] = 1;
    return a == one;
}

bool prefixContains(const Address& network, int bits, const Address& address) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
        if ((network[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

/// An exclusion-list entry "a.b.c.d/n" or "x::y/n"; false when `entry` is not one.
bool matchesPrefix(std::string_view entry, const std::optional<Address>& hostAddress,
                   bool* isPrefix) {
    size_t slash = entry.find('/');
    *isPrefix = false;
    if (slash == std::string_view::npos) return false;
    std::string_view bitsText = entry.substr(slash + 1);
    std::optional<Address> network = parseAddress(entry.substr(0, slash));
    if (!network || !IsAllDigits(bitsText) || bitsText.size() > 3) return false;
    int bits = std::stoi(std::string(bitsText));
    bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    if (bits > (v4 ? 32 : 128)) return false;
    if (v4) bits += 96;
    *isPrefix = true;
    return hostAddress && prefixContains(*network, bits, *hostAddress);
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment(const std::function<const char*(const char*)>& lookup) {
    ProxyEnvironment settings;
    settings.httpsProxy = firstNonEmpty(lookup, "HTTPS_PROXY", "https_proxy");
    settings.httpProxy = firstNonEmpty(lookup, "HTTP_PROXY", "http_proxy");
    settings.noProxy = firstNonEmpty(lookup, "NO_PROXY", "no_proxy");
    settings.cgi = lookup("REQUEST_METHOD") != nullptr;
    return settings;
}

std::optional<ProxyUrl> ParseProxyUrl(std::string_view value) {
    for (char c : value) {
        if (IsControlByte(c) || c == ' ') return std::nullopt;
    }
    if (!hasValidEscapes(value)) return std::nullopt;
    ProxyUrl proxy;
    std::string_view rest = value;
    size_t schemeEnd = value.find("://");
    if (schemeEnd == std::string_view::npos) {
        proxy.scheme = "http";
    } else {
        std::string_view scheme = value.substr(0, schemeEnd);
        if (!IsUrlScheme(scheme)) return std::nullopt;
        proxy.scheme = AsciiLower(scheme);
        rest = value.substr(schemeEnd + 3);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        proxy.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    const HostPort split = SplitHostPort(authority, /*bareIpv6=*/false);
    if (!split.error.empty()) return std::nullopt;
    if (split.bracketed) {
        proxy.host = "[" + std::string(split.host) + "]";  // IPv6 literals keep their brackets
        if (!parseAddress(proxy.host)) return std::nullopt;
    } else {
        // Escapes in a host name stand for its bytes; the host reaches libcurl decoded.
        proxy.host = PercentDecoded(split.host);
        if (!isHostName(proxy.host)) return std::nullopt;
    }
    if (proxy.host.empty()) return std::nullopt;
    const std::string_view port = split.port;
    if (port.empty()) {
        proxy.port = defaultPort(proxy.scheme);
    } else {
        if (!IsAllDigits(port) || port.size() > 5) return std::nullopt;
        proxy.port = std::stoi(std::string(port));
        if (proxy.port < 1 || proxy.port > 65535) return std::nullopt;
    }
    return proxy;
}

std::string ProxyUrlForCurl(const ProxyUrl& proxy) {
    std::string scheme = proxy.scheme == "socks5" ? "socks5h" : proxy.scheme;
    std::string url = scheme + "://" + userinfoForCurl(proxy.userinfo);
    if (!proxy.userinfo.empty()) url += '@';
    url += proxy.host + ":" + std::to_string(proxy.port);
    return url;
}

std::string HideProxyPassword(std::string_view text, const ProxyUrl& proxy) {
    const size_t colon = proxy.userinfo.find(':');
    const std::string user = proxy.userinfo.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : proxy.userinfo.substr(colon + 1);
    // A user name given alone is a token, and as secret as a password.
    const std::string& written = colon == std::string::npos ? user : password;
    if (written.empty()) return std::string(text);
    // libcurl sends the decoded pair as Basic credentials, which a refusing proxy may quote
    // back; the form without its "=" padding is masked too, since a quote may drop it.
    const std::string credentials = Base64(PercentDecoded(user) + ":" + PercentDecoded(password));
    const std::string forms[] = {written, PercentDecoded(written), userinfoForCurl(written),
                                 credentials,
                                 credentials.substr(0, credentials.find_last_not_of('=') + 1)};
    // Every byte inside an occurrence of any form is hidden; overlapping and adjacent
    // occurrences make one run, which becomes one mask.
    std::vector<bool> hidden(text.size(), false);
    for (const std::string& form : forms) {
        if (form.empty()) continue;
        for (size_t at = text.find(form); at != std::string_view::npos;
             at = text.find(form, at + 1)) {
            std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), form.size(), true);
        }
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!hidden[i]) {
            out += text[i];
        } else if (i == 0 || !hidden[i - 1]) {
            out += kPasswordMask;
        }
    }
    return out;
}

bool BypassProxy(std::string_view noProxy, std::string_view rawHost, int port) {
    std::string host = AsciiLower(rawHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") return true;
    std::optional<Address> hostAddress = parseAddress(host);
    if (hostAddress && isLoopback(*hostAddress)) return true;
    const std::string portText = std::to_string(port);

    size_t start = 0;
    while (start <= noProxy.size()) {
        size_t comma = noProxy.find(',', start);
        if (comma == std::string_view::npos) comma = noProxy.size();
        std::string entry = AsciiLower(TrimAsciiSpace(noProxy.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;

        bool isPrefix = false;
        if (matchesPrefix(entry, hostAddress, &isPrefix)) return true;
        if (isPrefix) continue;

        // A bare IPv6 literal stays whole; text after "[v6]" other than a port is ignored.
        const HostPort split = SplitHostPort(entry, /*bareIpv6=*/true);
        std::string_view entryHost = split.host, entryPort = split.port;
        if (entryHost.empty()) continue;
        bool portMatches = entryPort.empty() || entryPort == portText;

        if (std::optional<Address> entryAddress = parseAddress(entryHost)) {
            if (hostAddress && *hostAddress == *entryAddress && portMatches) return true;
            continue;
        }
        // "*.example.com" and ".example.com": subdomains only; "example.com": itself too.
        std::string domain(entryHost);
        if (domain.starts_with("*.")) domain.erase(0, 1);
        bool matchSelf = domain.front() != '.';
        if (matchSelf) domain.insert(0, ".");
        bool nameMatches = host.ends_with(domain) || (matchSelf && host == domain.substr(1));
        if (nameMatches && portMatches) return true;
    }
    return false;
}

ProxyChoice ChooseProxy(const ProxyEnvironment& settings, std::string_view scheme,
                        std::string_view host, int port, bool httpsViaHttpProxy) {
    std::optional<ProxyUrl> proxy;
    bool fromHttpProxy = false;
    if (scheme == "https") {
        proxy = ParseProxyUrl(settings.httpsProxy);
        if (!proxy && httpsViaHttpProxy) {
            proxy = ParseProxyUrl(settings.httpProxy);
            fromHttpProxy = true;
        }
    } else if (scheme == "http") {
        proxy = ParseProxyUrl(settings.httpProxy);
        fromHttpProxy = true;
    }
    if (!proxy || BypassProxy(settings.noProxy, host, port)) return {};
    if (fromHttpProxy && settings.cgi) {
        return {std::nullopt, "refusing to use HTTP_PROXY value in CGI environment"};
    }
    static constexpr std::string_view kSupported[] = {"http", "https", "socks5", "socks5h"};
    bool supported = false;
    for (std::string_view s : kSupported) supported = supported || proxy->scheme == s;
    if (!supported) {
        return {std::nullopt, "proxyconnect: unsupported proxy scheme \"" + proxy->scheme + "\""};
    }
    return {std::move(proxy), ""};
}

}  // namespace kestrun
