#pragma once

// Addresses: the path rule and the request-line form written here, the parts read with
// libcurl's URL parser (the same one that then sends the request).

#include <string>
#include <string_view>

namespace kestrun {

/// An address, or why there is none.
struct [[nodiscard]] UrlResult {
    std::string url;
    std::string error;  ///< empty on success
};

/// A text for a libcurl URL API error code (CURLUcode).
std::string UrlErrorText(int code);

/// Why `url` cannot be an address because it holds a control byte (below 0x20, or 0x7F):
/// `parse "<url>": net/url: invalid control character in URL`; empty when it holds none. Such
/// an address is refused whole: a NUL would cut it short where it is handed on as a C string.
[[nodiscard]] std::string ControlCharacterError(std::string_view url);

/// `path`, the path of an address as written, as it goes into a request line. It is sent as
/// written when each of its bytes is an ASCII letter or digit, one of -._~!$&'()*+,;=:@/[] or
/// part of a "%XX" escape. Otherwise it is percent-decoded and encoded again: every byte but
/// the letters, the digits and -._~$&+,/:;=@ written as "%XX" (upper-case hex), so that one
/// byte no path may hold escapes the brackets and "!" of the same path too. A "%" that starts
/// no escape leaves nothing to decode: the error reads `invalid URL escape "%zz"` (the "%" and
/// up to two bytes after it).
UrlResult EscapedPath(std::string_view path);

/// Why `url` (an address or a Location value) cannot be requested because its path holds a
/// "%" that starts no escape: `parse "<url>": invalid URL escape "%zz"`; empty otherwise.
[[nodiscard]] std::string PathEscapeError(std::string_view url);

/// `url` as it goes into a request line: its path as EscapedPath gives it, each byte from 0x80
/// up and each blank of its query (and of a path with an invalid escape, which PathEscapeError
/// refuses before any request) written as "%XX", and no fragment (which is never sent); the
/// scheme, the authority and the escapes already written in the query stay as they are. Every
/// address goes to libcurl's parser and request line in this form: libcurl 7.64.1 (macOS 11's)
/// puts raw bytes into the request line, later releases refuse a blank (in a fragment too),
/// and neither escapes the bytes this path rule escapes.
std::string RequestLineUrl(std::string_view url);

/// `url` with its query replaced by `query` (as given, no escaping) and no fragment. The error
/// reads `parse "<url>": <error>`.
UrlResult ReplaceUrlQuery(const std::string& url, const std::string& query);

/// Where a request goes, as the proxy rules need it.
struct [[nodiscard]] RequestTarget {
    std::string scheme;  ///< "http" or "https"
    std::string host;
    int port = 0;       ///< explicit or the scheme's default
    std::string error;  ///< why `url` cannot be requested, e.g. `unsupported protocol scheme "ftp"`
};

/// Reads `url` (in its RequestLineUrl form) as the address of a request: only http and https
/// addresses with a host pass.
RequestTarget ParseRequestTarget(const std::string& url);

/// `reference` (a Location value) resolved against `base`, both in their request-line forms
/// (RequestLineUrl; the path rule applies to a relative reference's path as well), so the
/// result has no fragment; a reference of a fragment alone gives `base`.
UrlResult ResolveReference(const std::string& base, const std::string& reference);

/// `url` without user information or fragment, in its RequestLineUrl form, as a Referer shows
/// it; empty when it does not parse.
std::string WithoutUserInfoAndFragment(const std::string& url);

}  // namespace kestrun
