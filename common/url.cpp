#include "common/url.h"

#include <curl/curl.h>

#include <memory>

namespace kestrun {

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

std::string ReplaceUrlQuery(const std::string& url, const std::string& query, std::string* result) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed) return "out of memory";
    CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return "parse \"" + url + "\": " + UrlErrorText(rc);
    // The query is appended as text: setting it as a URL part would turn its "%XX" escapes
    // into lower case.
    curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* base = nullptr;
    rc = curl_url_get(parsed.get(), CURLUPART_URL, &base, 0);
    if (rc != CURLUE_OK || base == nullptr) return "parse \"" + url + "\": " + UrlErrorText(rc);
    *result = std::string(base) + "?" + query;
    curl_free(base);
    return {};
}

}  // namespace kestrun
