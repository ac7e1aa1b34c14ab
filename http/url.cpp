#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace kestrun {
namespace {

/// Where the path of `text` begins: after the authority of an absolute address
/// ("scheme://authority/path") or of a network-path reference ("//authority/path"), at the
/// start of any other reference ("path", "/path", "?query"). npos for a scheme without "//"
/// ("mailto:x"), which has no path of this kind.
size_t pathBegin(std::string_view text) {
    size_t authority = std::string_view::npos;
    if (text.starts_with("//")) {
        authority = 2;
    } else if (size_t colon = text.find_first_of(":/?#"); colon != std::string_view::npos &&
                                                          text[colon] == ':' &&
                                                          IsUrlScheme(text.substr(0, colon))) {
        if (text.substr(colon + 1, 2) != "//") return std::string_view::npos;
        authority = colon + 3;
    } else {
        return 0;
    }
    return std::min(text.find_first_of("/?#", authority), text.size());
}

/// The path of `text`: from pathBegin to the query or fragment; empty when it has none.
std::string_view pathOf(std::string_view text) {
    const size_t begin = pathBegin(text);
    if (begin == std::string_view::npos) return {};
    const size_t end = std::min(text.find_first_of("?#", begin), text.size());
    return text.substr(begin, end - begin);
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// A path byte sent as written when the whole path consists of such bytes (or escapes).
bool keptAsWritten(char c) {
    return isAsciiAlphanumeric(c) ||
           std::string_view("-._~!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
}

/// A path byte left as it is when the path is encoded again.
bool keptWhenEncoding(char c) {
    return isAsciiAlphanumeric(c) ||
           std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

/// `text` in its request-line form, its path beginning at `begin` (npos: no path to rewrite),
/// without its fragment.
std::string requestForm(std::string_view text, size_t begin) {
    if (begin == std::string_view::npos) return std::string(text.substr(0, text.find('#')));
    // A fragment is never sent, and libcurl reads its bytes differently from one release to
    // the next (a blank in one: 7.64.1 takes it, 7.88 and 8.7.1 refuse the whole address), so
    // it never reaches libcurl.
    const size_t fragment = std::min(text.find('#', begin), text.size());
    const size_t query = std::min(text.find('?', begin), fragment);
    std::string out(text.substr(0, begin));
    // The query, and a path with an invalid escape (refused before it is requested), keep
    // their bytes but for those from 0x80 up and blanks.
    size_t rest = query;
    if (UrlResult path = EscapedPath(text.substr(begin, query - begin)); path.error.empty()) {
        out += path.url;
    } else {
        rest = begin;
    }
    for (char c : text.substr(rest, fragment - rest)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == ' ') {
            AppendPercentEscaped(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
/// Owns one parsed address of libcurl's URL API.
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

/// Parses `url` into a new handle; `*rc` says why when the handle is empty.
UrlHandle parse(const std::string& url, CURLUcode* rc) {
    UrlHandle handle(curl_url());
    if (!handle) {
        *rc = CURLUE_OUT_OF_MEMORY;
        return handle;
    }
    if (!EscapedPath(pathOf(url)).error.empty()) {
        *rc = CURLUE_URLDECODE;
        handle.reset();
        return handle;
    }
    *rc = curl_url_set(handle.get(), CURLUPART_URL, RequestLineUrl(url).c_str(),
                       CURLU_NON_SUPPORT_SCHEME);
    if (*rc != CURLUE_OK) handle.reset();
    return handle;
}

/// One part of a parsed address; empty when it has none.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::string UrlErrorText(int code) {
    // curl_url_strerror is newer than the Mac's libcurl; codes above 17 are newer too, and
    // are spelled as numbers so the code builds against any header.
    switch (code) {
        case CURLUE_MALFORMED_INPUT:
            return "malformed URL";
        case CURLUE_BAD_PORT_NUMBER:
            return "bad port number";
        case CURLUE_UNSUPPORTED_SCHEME:
            return "unsupported scheme";
        case CURLUE_URLDECODE:
            return "bad percent-encoding";
        case CURLUE_OUT_OF_MEMORY:
            return "out of memory";
        case CURLUE_NO_SCHEME:
            return "no scheme";
        case CURLUE_NO_HOST:
            return "no host";
        case 20:
            return "bad fragment";
        case 21:
            return "bad host name";
        case 22:
            return "bad IPv6 address";
        case 23:
            return "bad login part";
        case 24:
            return "bad password";
        case 25:
            return "bad path";
        case 26:
            return "bad query";
        case 27:
            return "bad scheme";
        case 28:
            return "unsupported number of slashes";
        case 29:
            return "bad user name";
        default:
            return "malformed URL (URL API error " + std::to_string(code) + ")";
    }
}

std::string ControlCharacterError(std::string_view url) {
    if (std::none_of(url.begin(), url.end(), IsControlByte)) return {};
    return "parse \"" + std::string(url) + "\": net/url: invalid control character in URL";
}

UrlResult EscapedPath(std::string_view path) {
    bool asWritten = true;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            if (!IsPercentEscapeAt(path, i)) {
                return {"", "invalid URL escape \"" + std::string(path.substr(i, 3)) + "\""};
            }
            i += 2;
        } else if (!keptAsWritten(path[i])) {
            asWritten = false;
        }
    }
    if (asWritten) return {std::string(path), ""};
    std::string encoded;
    for (char c : PercentDecoded(path)) {
        if (keptWhenEncoding(c)) {
            encoded += c;
        } else {
            AppendPercentEscaped(encoded, static_cast<unsigned char>(c));
        }
    }
    return {encoded, ""};
}

std::string PathEscapeError(std::string_view url) {
    UrlResult path = EscapedPath(pathOf(url));
    if (path.error.empty()) return {};
    return "parse \"" + std::string(url) + "\": " + path.error;
}

std::string RequestLineUrl(std::string_view url) {
    // An address without a scheme is no address: libcurl's parser refuses it as it is.
    if (url.find("://") == std::string_view::npos) return std::string(url);
    return requestForm(url, pathBegin(url));
}

UrlResult ReplaceUrlQuery(const std::string& url, const std::string& query) {
    CURLUcode rc = CURLUE_OK;
    UrlHandle parsed = parse(url, &rc);
    if (!parsed) return {"", "parse \"" + url + "\": " + UrlErrorText(rc)};
    // The query is appended as text: setting it as a URL part would turn its "%XX" escapes
    // into lower case.
    curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string base = part(parsed.get(), CURLUPART_URL);
    if (base.empty()) return {"", "parse \"" + url + "\": " + UrlErrorText(CURLUE_MALFORMED_INPUT)};
    return {base + "?" + query, ""};
}

RequestTarget ParseRequestTarget(const std::string& url) {
    RequestTarget target;
    if (url.find("://") == std::string::npos) {
        size_t colon = url.find(':');
        std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
        target.error = "unsupported protocol scheme \"" + scheme + "\"";
        return target;
    }
    CURLUcode rc = CURLUE_OK;
    UrlHandle parsed = parse(url, &rc);
    if (!parsed) {
        target.error =
            rc == CURLUE_OUT_OF_MEMORY ? "out of memory" : "invalid URL: " + UrlErrorText(rc);
        return target;
    }
    target.scheme = AsciiLower(part(parsed.get(), CURLUPART_SCHEME));
    if (target.scheme != "http" && target.scheme != "https") {
        target.error = "unsupported protocol scheme \"" + target.scheme + "\"";
        return target;
    }
    target.host = part(parsed.get(), CURLUPART_HOST);
    if (target.host.empty()) {
        target.error = "no Host in request URL";
        return target;
    }
    target.port = std::atoi(part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
    return target;
}

UrlResult ResolveReference(const std::string& base, const std::string& reference) {
    CURLUcode rc = CURLUE_OK;
    UrlHandle url = parse(base, &rc);
    if (url && !EscapedPath(pathOf(reference)).error.empty()) {
        rc = CURLUE_URLDECODE;
    } else if (url) {
        // A reference of a fragment alone leaves nothing to resolve: it names the base.
        const std::string relative = requestForm(reference, pathBegin(reference));
        if (!relative.empty()) {
            rc = curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME);
        }
    }
    if (rc != CURLUE_OK) return {"", UrlErrorText(rc)};
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string resolved = part(url.get(), CURLUPART_URL);
    if (resolved.empty()) return {"", "malformed URL"};
    return {resolved, ""};
}

std::string WithoutUserInfoAndFragment(const std::string& url) {
    CURLUcode rc = CURLUE_OK;
    UrlHandle parsed = parse(url, &rc);
    if (!parsed) return {};
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(parsed.get(), CURLUPART_URL);
}

}  // namespace kestrun
