#pragma once

// Addresses, read with libcurl's URL parser (the same one that then sends the request).

#include <string>
#include <string_view>

namespace kestrun {

/// An address, or why there is none.
struct UrlResult {
    std::string url;
    std::string error;  ///< empty on success
};

/// A text for a libcurl URL API error code (CURLUcode).
std::string UrlErrorText(int code);

/// Why `url` cannot be an address because it holds a control byte (below 0x20, or 0x7F):
/// `parse "<url>": net/url: invalid control character in URL`; empty when it holds none. Such
/// an address is refused whole: a NUL would cut it short where it is handed on as a C string.
std::string ControlCharacterError(std::string_view url);

/// `url` as it goes into a request line: each byte from 0x80 up and each blank of its path and
/// query written as "%XX"; the scheme, the authority, the escapes already written and the
/// fragment (which is never sent) stay as they are. libcurl 7.64.1 (macOS 11's) puts such
/// bytes raw into the request line, where no request line may hold them, while later releases
/// escape the path themselves: escaped here, every libcurl sends the same request.
std::string RequestLineUrl(std::string_view url);

/// `url` with its query replaced by `query` (as given, no escaping) and no fragment. The error
/// reads `parse "<url>": <error>`.
UrlResult ReplaceUrlQuery(const std::string& url, const std::string& query);

/// Where a request goes, as the proxy rules need it.
struct RequestTarget {
    std::string scheme;  ///< "http" or "https"
    std::string host;
    int port = 0;       ///< explicit or the scheme's default
    std::string error;  ///< why `url` cannot be requested, e.g. `unsupported protocol scheme "ftp"`
};

/// Reads `url` as the address of a request: only http and https addresses with a host pass.
RequestTarget ParseRequestTarget(const std::string& url);

/// `reference` (a Location value) resolved against `base`.
UrlResult ResolveReference(const std::string& base, const std::string& reference);

/// `url` without user information or fragment, as a Referer shows it; empty when it does not
/// parse.
std::string WithoutUserInfoAndFragment(const std::string& url);

}  // namespace kestrun
