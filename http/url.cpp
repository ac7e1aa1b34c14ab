#include "http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/text.h"

namespace kestrun {
namespace {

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
    *rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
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

std::string RequestLineUrl(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t path = url.find_first_of("/?#", scheme + 3);
    const size_t fragment = url.find('#', path == std::string_view::npos ? url.size() : path);
    if (path == std::string_view::npos || path == fragment) return std::string(url);
    std::string out(url.substr(0, path));
    for (char c :
         url.substr(path, fragment == std::string_view::npos ? url.npos : fragment - path)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == ' ') {
            AppendPercentEscaped(out, byte);
        } else {
            out += c;
        }
    }
    if (fragment != std::string_view::npos) out += url.substr(fragment);
    return out;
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
    if (url) {
        rc = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    if (rc != CURLUE_OK) return {"", UrlErrorText(rc)};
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
