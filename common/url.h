#pragma once

#include <string>

namespace kestrun {

/// A text for a libcurl URL API error code (CURLUcode).
std::string UrlErrorText(int code);

/// Parses `url` with libcurl's URL parser and sets its query to `query` (used as given, no
/// escaping). Returns the error's text, or "" with the new address in `*result`.
std::string ReplaceUrlQuery(const std::string& url, const std::string& query, std::string* result);

}  // namespace kestrun
