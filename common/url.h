#pragma once

#include <string>

namespace kestrun {

/// A text for a libcurl URL API error code (CURLUcode).
std::string UrlErrorText(int code);

/// Parses `url` with libcurl's URL parser and replaces its query with `query` (as given, no
/// escaping). Returns the error's text, or "" with the new address in `*result`.
std::string ReplaceUrlQuery(const std::string& url, const std::string& query, std::string* result);

}  // namespace kestrun
